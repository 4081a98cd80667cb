#include "media/audio_frames.h"

#include <algorithm>
#include <iterator>

namespace Halvern::Streamer {
namespace {

constexpr std::uint64_t TICKS_PER_SECOND = 90000;

constexpr std::uint32_t ADTS_RATES[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};
constexpr std::uint32_t MPEG1_RATES[] = {44100, 48000, 32000};
// kbit/s by bitrate index 1 to 14: MPEG-1 layers I, II and III, then
// MPEG-2 and 2.5 layer I and layers II and III.
constexpr std::uint16_t BITRATES[5][14] = {
    {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};

struct Frame {
  std::uint32_t length = 0;  // bytes, header included
  std::uint32_t samples = 0;
  std::uint32_t rate = 0;  // samples per second
};

// An ADTS header (a 12-bit sync and layer 0), else an MPEG audio header; a
// frame of length 0 when it is neither.
Frame read_fields(const std::uint8_t* h) {
  Frame f;
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return f;
  const unsigned version = h[1] >> 3 & 3;  // MPEG audio: 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  const unsigned layer = h[1] >> 1 & 3;    // MPEG audio: 3 layer I, 2 layer II, 1 layer III; ADTS: 0
  if (layer == 0) {
    const unsigned rate = h[2] >> 2 & 0x0F;
    if ((h[1] & 0x10) == 0 || rate >= std::size(ADTS_RATES)) return f;
    f.length = (h[3] & 3u) << 11 | static_cast<unsigned>(h[4]) << 3 | h[5] >> 5;
    f.samples = 1024 * ((h[6] & 3u) + 1);
    f.rate = ADTS_RATES[rate];
    return f;
  }
  const unsigned bitrate = h[2] >> 4;
  const unsigned rate = h[2] >> 2 & 3;
  if (version == 1 || bitrate == 0 || bitrate == 15 || rate == 3) return f;
  const bool mpeg1 = version == 3;
  f.rate = MPEG1_RATES[rate] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  const unsigned table = mpeg1 ? 3 - layer : layer == 3 ? 3 : 4;
  const std::uint32_t bits = BITRATES[table][bitrate - 1] * 1000u;
  const unsigned padding = h[2] >> 1 & 1;
  if (layer == 3) {
    f.samples = 384;
    f.length = (12 * bits / f.rate + padding) * 4;
  } else {
    f.samples = layer == 1 && !mpeg1 ? 576 : 1152;
    f.length = f.samples / 8 * bits / f.rate + padding;
  }
  return f;
}

// As read_fields, and a frame too short for its own header is none.
Frame read_header(const std::uint8_t* h) {
  Frame f = read_fields(h);
  if (f.length < static_cast<std::uint32_t>(AudioFrames::HEADER_LENGTH)) f.length = 0;
  return f;
}

}  // namespace

void AudioFrames::begin(const std::uint8_t* data, std::size_t length) {
  readable = true;
  skip = 0;
  have = 0;
  sample_rate = 0;
  samples = 0;
  add(data, length);
}

void AudioFrames::add(const std::uint8_t* data, std::size_t length) {
  while (readable && length > 0) {
    if (skip > 0) {
      const std::size_t n = std::min<std::size_t>(skip, length);
      skip -= static_cast<std::uint32_t>(n);
      data += n;
      length -= n;
      continue;
    }
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(HEADER_LENGTH - have), length);
    std::copy(data, data + n, header + have);
    have += static_cast<int>(n);
    data += n;
    length -= n;
    if (have == HEADER_LENGTH) readable = take_header();
  }
}

bool AudioFrames::take_header() {
  const Frame f = read_header(header);
  // Frames of one stream keep their rate.
  if (f.length == 0 || (sample_rate != 0 && f.rate != sample_rate)) return false;
  sample_rate = f.rate;
  samples += f.samples;
  have = 0;
  skip = f.length - HEADER_LENGTH;
  return true;
}

std::uint64_t AudioFrames::ticks() const {
  if (!readable || sample_rate == 0) return 0;
  return (samples * TICKS_PER_SECOND + sample_rate - 1) / sample_rate;
}

}  // namespace Halvern::Streamer
