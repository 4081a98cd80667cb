#pragma once

#include <cstddef>
#include <cstdint>

#include "core/read_records.h"
#include "media/mpeg/pes_packet.h"

namespace Halvern::Streamer {

// Counts the frames of one audio PES packet as its payload goes by, by
// their headers (MPEG audio layers I to III, AAC in ADTS, AC-3 and E-AC-3),
// and tells how long they play. A PES packet holds any number of whole
// frames, and those of a variable bit rate differ in size, so neither its
// length nor its bytes tell that.
class AudioFrames {
public:
  // A PES packet whose payload begins with these bytes.
  void begin(const std::uint8_t* data, std::size_t length);
  // The next bytes of its payload.
  void add(const std::uint8_t* data, std::size_t length);
  // How long the frames met so far play, in 90 kHz ticks rounded up; 0 when
  // the payload does not read as frames of one known kind.
  std::uint64_t ticks() const;

  // The bytes of a header that tell a frame's length and samples.
  static constexpr int HEADER_LENGTH = 7;

private:
  // false when the header does not read.
  bool take_header();

  bool readable = false;
  std::uint32_t skip = 0;  // payload bytes to the next header
  std::uint8_t header[HEADER_LENGTH] = {};
  int have = 0;  // bytes of the next header gathered
  std::uint32_t sample_rate = 0;
  std::uint64_t samples = 0;
};

// What a stream carries, by a PES of this type and the frames its payload
// read as so far: a private stream (AC-3, E-AC-3, subtitles, teletext) is
// sound only when its payload reads as audio frames.
StreamKind kind_of(Torvex::MPEG::PESPacket::Type type, const AudioFrames& frames);

}  // namespace Halvern::Streamer
