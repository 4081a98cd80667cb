/*
 * Makes test clips with ffmpeg on first use and hands out their paths afterwards. The two stream
 * functions turn their arguments into a file name and a command, and made_once runs the command
 * only when no file of that name lies beside the test program. The name is therefore the whole
 * cache key: whatever changes the clip has to show in it.
 */
#include "support/sample_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <sstream>

#include "support/command.h"

namespace TestSupport {
namespace {

// The link /proc/self/exe names the running program whatever the working directory is. readlink
// adds no terminator, so the string is built from the returned length; an unreadable link gives
// the current directory.
std::string program_dir() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  std::string exe(buffer, static_cast<size_t>(n));
  const auto slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

bool exists(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

std::string video_codec(SampleVideo video) {
  return video == SampleVideo::H264 ? "-c:v libx264 -preset ultrafast -tune zerolatency -x264-params keyint=12"
                                    : "-c:v mpeg2video -g 12";
}

std::string video_name(SampleVideo video) { return video == SampleVideo::H264 ? "h264" : "mpeg2"; }

}  // namespace

std::string made_once(const std::string& name, const std::function<std::string(const std::string& path)>& make) {
  const std::string path = program_dir() + "/" + name;
  if (exists(path)) return path;

  // Several test programs, or threads of one, may make the same file at
  // once: each writes its own file and renames it into place, so a reader
  // never sees a partial one. Files of different names are made side by
  // side.
  static std::atomic<unsigned> made{0};
  // The process id keeps programs apart and the counter keeps threads of one program apart, as in
  // sample-h264.ts.4321-0.part.
  const std::string part = path + "." + std::to_string(::getpid()) + "-" + std::to_string(made++) + ".part";
  std::string output;
  // The rename stays within one directory, so it replaces the name in one step; when two makers
  // finish, the later file takes the place of the earlier.
  if (run_command(make(part), output) != 0 || std::rename(part.c_str(), path.c_str()) != 0) {
    std::remove(part.c_str());
    ADD_FAILURE() << "could not make " << path << ": " << output;
    return "";
  }
  return path;
}

std::string sample_stream(SampleVideo video, int seconds) {
  // The default length adds nothing to the name: 3 gives sample-h264.ts, 10 gives
  // sample-h264-10s.ts.
  const std::string length = seconds == 3 ? "" : "-" + std::to_string(seconds) + "s";
  const std::string name = "sample-" + video_name(video) + length + ".ts";
  const std::string codec = video_codec(video);
  return made_once(name, [&](const std::string& path) {
    std::ostringstream command;
    // The format is given with -f because ffmpeg writes to a name ending in .part, from which it
    // could not infer one.
    command << "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=176x144:rate=25 -t " << seconds << " "
            << codec << " -b:v 400k -maxrate 400k -bufsize 200k -muxrate " << sample_mux_rate << " -f mpegts '" << path
            << "'";
    return command.str();
  });
}

std::string recording_stream(SampleVideo video, bool constant_rate, int seconds) {
  const std::string name =
      "recording-" + video_name(video) + (constant_rate ? "-cbr-" : "-vbr-") + std::to_string(seconds) + "s.ts";
  return made_once(name, [&](const std::string& path) {
    std::ostringstream command;
    command << "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i testsrc=size=176x144:rate=25 -f lavfi -i "
            << "sine=frequency=440:sample_rate=48000 -t " << seconds << " " << video_codec(video)
            << " -b:v 400k -maxrate 400k -bufsize 200k -c:a mp2 -b:a 64k ";
    if (constant_rate) command << "-muxrate " << sample_mux_rate << " ";
    command << "-f mpegts '" << path << "'";
    return command.str();
  });
}

}  // namespace TestSupport
