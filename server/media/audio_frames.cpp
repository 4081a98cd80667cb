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

constexpr std::uint32_t AC3_RATES[] = {48000, 44100, 32000};
// kbit/s by frmsizecod / 2.
constexpr std::uint16_t AC3_BITRATES[] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                          192, 224, 256, 320, 384, 448, 512, 576, 640};
constexpr std::uint32_t AC3_BLOCK_SAMPLES = 256;
constexpr std::uint32_t EAC3_BLOCKS[] = {1, 2, 3, 6};
// bsid: AC-3 up to 10 (9 and 10 at half and a quarter of the sample rate),
// E-AC-3 from 11 to 16.
constexpr unsigned AC3_LAST_BSID = 10;
constexpr unsigned EAC3_LAST_BSID = 16;

struct Frame {
  std::uint32_t length = 0;  // bytes, header included
  std::uint32_t samples = 0;
  std::uint32_t rate = 0;  // samples per second
};

// An AC-3 or E-AC-3 sync frame's header, after its sync word 0x0B77; a
// frame of length 0 when it does not read.
Frame read_ac3_fields(const std::uint8_t* h) {
  Frame f;
  const unsigned bsid = h[5] >> 3;
  const unsigned fscod = h[4] >> 6;
  if (bsid <= AC3_LAST_BSID) {
    const unsigned code = h[4] & 0x3Fu;  // frmsizecod
    if (fscod == 3 || code >= 2 * std::size(AC3_BITRATES)) return f;
    const std::uint32_t kbits = AC3_BITRATES[code / 2];
    // 16-bit words that 1536 samples take at the bit rate; at 44.1 kHz an
    // odd code adds one.
    const std::uint32_t words = fscod == 0 ? 2 * kbits : fscod == 2 ? 3 * kbits : kbits * 96000 / 44100 + (code & 1);
    f.length = 2 * words;
    f.samples = 6 * AC3_BLOCK_SAMPLES;
    f.rate = AC3_RATES[fscod] >> (bsid > 8 ? bsid - 8 : 0);
    return f;
  }
  if (bsid > EAC3_LAST_BSID) return f;
  const unsigned type = h[2] >> 6;  // strmtyp: 0 independent, 1 dependent, 2 converted from AC-3
  const unsigned substream = h[2] >> 3 & 7;
  const unsigned code = h[4] >> 4 & 3;  // numblkscod, or fscod2 at fscod 3
  if (type == 3 || (fscod == 3 && code == 3)) return f;
  f.length = 2 * (((h[2] & 7u) << 8 | h[3]) + 1);
  f.rate = fscod == 3 ? AC3_RATES[code] / 2 : AC3_RATES[fscod];
  // A dependent substream, or the independent one of another programme,
  // plays at the same time as the frame before it.
  if (type != 1 && substream == 0) f.samples = (fscod == 3 ? 6 : EAC3_BLOCKS[code]) * AC3_BLOCK_SAMPLES;
  return f;
}

// An ADTS header (a 12-bit sync and layer 0), an MPEG audio header, or an
// AC-3 or E-AC-3 one; a frame of length 0 when it is none.
Frame read_fields(const std::uint8_t* h) {
  Frame f;
  if (h[0] == 0x0B && h[1] == 0x77) return read_ac3_fields(h);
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

StreamKind kind_of(Torvex::MPEG::PESPacket::Type type, const AudioFrames& frames) {
  switch (type) {
    case Torvex::MPEG::PESPacket::Type::VIDEO: return StreamKind::VIDEO;
    case Torvex::MPEG::PESPacket::Type::AUDIO: return StreamKind::AUDIO;
    default: return frames.ticks() > 0 ? StreamKind::AUDIO : StreamKind::SPARSE;
  }
}

}  // namespace Halvern::Streamer
