#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Halvern::Streamer {

// A bit rate that applies from a stream byte position on.
struct RateEntry {
  std::uint64_t position = 0;
  std::uint32_t rate = 0;  // bit/s
  double npt = -1.0;       // in-file NPT from the index; -1 when it gives none
};

// An intra-coded frame: where it is in the stream and in the file.
struct AccessPoint {
  std::uint64_t position = 0;
  std::uint64_t offset = 0;
};

// What a stream's PES carry, for keeping its stamps in step across a jump:
// pictures, sound (an audio stream, or a private one whose payload reads as
// audio frames: AC-3, E-AC-3), or sparse data (subtitles, teletext, private
// data of no known kind), which keeps no pace of its own and only moves with
// the rest.
enum class StreamKind : std::uint8_t { SPARSE, AUDIO, VIDEO };

// Where the data jumps to another stretch of transport stream (the next
// pass of a loop, the next item, a seek), and what that stretch begins with,
// read ahead before any of it is sent: a filter that keeps the stream's
// clock places the whole stretch on it before its first packet goes, rather
// than correcting it as each stream's first packets show up. Times are the
// stretch's own, as read: PCR in 27 MHz ticks, stamps in 90 kHz ticks.
struct Splice {
  struct Stamps {
    std::uint16_t pid = 0;
    StreamKind kind = StreamKind::SPARSE;
    std::uint64_t earliest_pts = 0;  // the earliest of its first PES', in presentation order
    std::uint64_t first_dts = 0;     // of its first PES (its PTS when it has no DTS)
    std::uint32_t frame = 0;         // ticks a picture lasts, for video; 0 when unknown
  };
  static constexpr std::size_t MAX_STREAMS = 16;
  // What the stream did: it moved (a seek, a loop back to the start, a
  // change of speed), so its data jump whatever their clock says; or the
  // next item of its playlist began, which may be the data going on (the
  // next file of a recording).
  enum class Cause : std::uint8_t { MOVED, NEXT_ITEM };

  Cause cause = Cause::MOVED;
  std::uint64_t position = 0;  // stream byte position of the stretch's first byte
  std::uint64_t pcr = 0;       // its first PCR
  std::uint64_t pcr_at = 0;    // bytes from its first byte to that PCR's packet
  std::array<Stamps, MAX_STREAMS> streams{};
  std::size_t count = 0;

  const Stamps* find(std::uint16_t pid) const {
    for (std::size_t i = 0; i < count; ++i)
      if (streams[i].pid == pid) return &streams[i];
    return nullptr;
  }
};

}  // namespace Halvern::Streamer
