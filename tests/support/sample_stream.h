#pragma once

// Small transport streams made with ffmpeg for the media tests: a few
// seconds (three unless asked) of a test picture at a constant mux rate, so
// that byte offsets and play times are proportional. Each file is made once per build directory
// (next to the test programs) and reused by later runs and other programs.

#include <functional>
#include <string>

namespace TestSupport {

enum class SampleVideo { MPEG2, H264 };

// Bits per second of every sample stream; the files hold whole 188-byte packets.
constexpr int sample_mux_rate = 1000000;

// The sample's path; fails the running test (and returns "") when ffmpeg
// cannot make it.
std::string sample_stream(SampleVideo video, int seconds = 3);

// A clip as a recorder writes one: `seconds` of a test picture with sound,
// at the constant mux rate above, or at the rate its pictures take (ffmpeg
// without -muxrate: a PCR comes with every picture, however many bytes it
// takes). Made like the samples; its path, or "" with a failure.
std::string recording_stream(SampleVideo video, bool constant_rate, int seconds = 4);

// A file of that name made once per build directory, like the samples
// above, by the shell command `make` returns for the path to write; its
// path, or "" with a failure of the running test when the command fails.
// The name must change with the recipe.
std::string made_once(const std::string& name, const std::function<std::string(const std::string& path)>& make);

}  // namespace TestSupport
