#include "media/audio_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/command.h"
#include "support/ffprobe.h"
#include "support/temp_dir.h"
#include "support/ts_packets.h"

namespace Halvern::Streamer {
namespace {

using TestSupport::ac3_frame;
using TestSupport::adts_frame;

// An MPEG audio frame of `length` bytes whose header's second and third
// bytes are given; zeros after the header.
std::string mpeg_audio_frame(int length, unsigned char second, unsigned char third) {
  std::string frame(static_cast<std::size_t>(length), '\0');
  frame[0] = '\xFF';
  frame[1] = static_cast<char>(second);
  frame[2] = static_cast<char>(third);
  return frame;
}

// A PES payload passed in pieces of the given lengths (the rest last).
std::uint64_t ticks_of(const std::string& payload, const std::vector<std::size_t>& cuts) {
  AudioFrames frames;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
  std::size_t at = 0;
  bool first = true;
  auto feed = [&](std::size_t n) {
    if (first)
      frames.begin(bytes + at, n);
    else
      frames.add(bytes + at, n);
    first = false;
    at += n;
  };
  for (std::size_t cut : cuts) feed(cut);
  feed(payload.size() - at);
  return frames.ticks();
}

TEST(AudioFrames, APESPlaysAsLongAsItsFrames) {
  // MPEG-1 layer II, 48 kHz, 192 kbit/s: 576 bytes and 1152 samples a frame.
  const std::string layer2 = mpeg_audio_frame(576, 0xFD, 0xA4);
  // The same at 44.1 kHz and 128 kbit/s: 417 bytes, 418 with the padding bit.
  const std::string padded = mpeg_audio_frame(418, 0xFD, 0x82);
  const std::string unpadded = mpeg_audio_frame(417, 0xFD, 0x80);
  // MPEG-2 layer III, 24 kHz, 64 kbit/s: 192 bytes and 576 samples.
  const std::string layer3 = mpeg_audio_frame(192, 0xF3, 0x84);
  // MPEG-1 layer I, 48 kHz, 384 kbit/s: 384 bytes and 384 samples.
  const std::string layer1 = mpeg_audio_frame(384, 0xFF, 0xC4);
  struct Case {
    const char* what;
    std::string payload;
    std::vector<std::size_t> cuts;  // where the payload's packets end
    std::uint64_t ticks;
  } cases[] = {
      {"AAC frames of three sizes, cut inside a header",
       adts_frame(200) + adts_frame(180) + adts_frame(300),
       {203, 184},
       3 * 1920},
      {"AAC frames of two raw blocks", adts_frame(400, 2) + adts_frame(380, 2), {184, 184, 184}, 2 * 3840},
      {"MPEG-1 layer II", layer2 + layer2 + layer2, {170, 184, 184, 184, 184, 184, 184, 184, 184}, 3 * 2160},
      // 2304 samples at 44.1 kHz are 4702.04 ticks.
      {"layer II at 44.1 kHz, padded and not", padded + unpadded, {170, 184, 184, 184}, 4703},
      {"MPEG-2 layer III", layer3 + layer3, {170}, 2 * 2160},
      {"layer I", layer1 + layer1, {170, 184, 184, 184}, 2 * 720},
      {"no frame header", std::string(300, '\x47'), {170}, 0},
      {"a frame followed by a broken header", adts_frame(200) + std::string(100, '\0'), {170}, 0},
      {"frames that change their sample rate", layer2 + padded, {170}, 0},
      // AC-3 of 128 bytes at 48 kHz (32 kbit/s), 1536 samples; bsid 9 halves the rate.
      {"AC-3", ac3_frame(0x00000040, 128) + ac3_frame(0x00000040, 128), {170}, 2 * 2880},
      {"AC-3 at half the sample rate", ac3_frame(0x00000048, 128) + ac3_frame(0x00000048, 128), {170}, 2 * 5760},
      {"AC-3 of a reserved sample rate", ac3_frame(0x0000C040, 128), {}, 0},
      {"AC-3 of a reserved frame size code", ac3_frame(0x00002640, 128), {}, 0},
      {"a bsid of neither AC-3 nor E-AC-3", ac3_frame(0x00000088, 128), {}, 0},
      // E-AC-3 of 128 bytes (frmsiz 63): 256 samples a block.
      {"E-AC-3 of two blocks", ac3_frame(0x003F1480, 128) + ac3_frame(0x003F1480, 128), {100}, 2 * 960},
      {"E-AC-3 at 24 kHz (fscod2)", ac3_frame(0x003FC480, 128), {}, 5760},
      {"E-AC-3 with dependent substreams, which play alongside",
       ac3_frame(0x003F3480, 128) + ac3_frame(0x403F3480, 128) + ac3_frame(0x003F3480, 128) +
           ac3_frame(0x403F3480, 128),
       {184, 184},
       2 * 2880},
      {"a frame too short for its own header", adts_frame(5) + adts_frame(200), {}, 0},
      {"nothing", "", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ticks_of(c.payload, c.cuts), c.ticks);
  }
}

// Frames as ffmpeg's encoders make them, read in packet-sized pieces as one
// PES: each frame's length reads right (else the next header would not
// follow it), and they play as long as ffprobe says, to the tick it drops.
TEST(AudioFrames, ReadsTheAC3AndEAC3FramesFFmpegMakes) {
  struct Case {
    const char* codec;
    int input;  // of the sine sources below: 48, 44.1 or 32 kHz
    const char* bit_rate;
  } cases[] = {
      {"ac3", 0, "96k"}, {"ac3", 0, "448k"}, {"ac3", 1, "128k"},  {"ac3", 1, "320k"},
      {"ac3", 2, "64k"}, {"eac3", 0, "96k"}, {"eac3", 0, "640k"}, {"eac3", 1, "192k"},
  };
  const TestSupport::TempDir dir;
  const auto path = [&dir](const Case& c) {
    return dir / (c.codec + std::string("-") + c.bit_rate + "-" + std::to_string(c.input));
  };
  std::string command = "ffmpeg -hide_banner -nostdin -loglevel error -y";
  for (int rate : {48000, 44100, 32000}) command += " -f lavfi -i sine=sample_rate=" + std::to_string(rate);
  for (const Case& c : cases)
    command += " -map " + std::to_string(c.input) + " -t 0.3 -c:a " + c.codec + " -b:a " + c.bit_rate + " -f " +
               c.codec + " '" + path(c) + "'";
  std::string output;
  ASSERT_EQ(TestSupport::run_command(command, output), 0) << output;
  for (const Case& c : cases) {
    SCOPED_TRACE(path(c));
    const std::string payload = TestSupport::read_file(path(c));
    std::size_t size = 0;
    std::uint64_t duration = 0;
    auto packets = TestSupport::ffprobe_entries(path(c), "packet=size,duration");
    for (auto& packet : packets) {
      size += std::stoul(packet["size"]);
      duration += std::stoul(packet["duration"]);
    }
    ASSERT_EQ(size, payload.size());
    const std::uint64_t ticks = ticks_of(payload, std::vector<std::size_t>(payload.size() / 184, 184));
    EXPECT_GE(ticks, duration);
    EXPECT_LE(ticks, duration + packets.size());
  }
}

TEST(AudioFrames, EachPESIsCountedAfresh) {
  AudioFrames frames;
  const std::string broken = std::string(50, '\x01');
  frames.begin(reinterpret_cast<const std::uint8_t*>(broken.data()), broken.size());
  EXPECT_EQ(frames.ticks(), 0u);
  const std::string two = adts_frame(100) + adts_frame(100);
  frames.begin(reinterpret_cast<const std::uint8_t*>(two.data()), two.size());
  EXPECT_EQ(frames.ticks(), 2 * 1920u);
  frames.begin(reinterpret_cast<const std::uint8_t*>(two.data()), 100);
  EXPECT_EQ(frames.ticks(), 1920u);
}

}  // namespace
}  // namespace Halvern::Streamer
