#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/read_records.h"
#include "media/audio_frames.h"
#include "media/mpeg/pes_packet.h"
#include "media/mpeg/ts_packet.h"

namespace Halvern::Streamer {

// Reads the start of a stretch of transport stream for what a Splice tells
// of it: its first PCR, and the first DTS and earliest PTS of each stream
// whose PES carry stamps, whatever its stream id, with what it carries
// (pictures, sound, sparse data; kind_of). Pictures go in decode order, so the earliest PTS may come a
// few pictures after the first; the scan reads at most WINDOW of the
// stretch's PCR time (and MAX_BYTES), which holds the first pictures and
// sounds of every stream a muxer interleaves. It sees only what it is given:
// a stream gives it what its free read buffers take in one visit of the
// main thread, and takes its answer then, which may come from less. A
// picture's length is the DTS step of its stream, or, for a stretch of one
// picture, the frame rate its sequence header (MPEG-2) or sequence
// parameter set (H.264) gives.
// Thread contract: one thread at a time; it allocates while it reads.
class SpliceScan {
public:
  static constexpr double WINDOW = 1.5;               // seconds after the first PCR
  static constexpr std::size_t MAX_BYTES = 4u << 20;  // read at most

  // The stretch's next bytes, the first call's from a packet start, in
  // pieces of any length: a packet split between two calls is read whole
  // once its end comes. False once it has read enough or met data that is
  // not packets; then further calls change nothing.
  bool add(const std::uint8_t* data, std::size_t length);
  // What it found; false when it met no PCR. Positions count from the first
  // byte added.
  bool result(Splice& splice) const;

  // The length of a picture by the video elementary stream's own header at
  // the start of `data` (a PES payload), in 90 kHz ticks; 0 when it tells none.
  static std::uint32_t frame_ticks(const std::uint8_t* data, std::size_t length);

private:
  struct Track {
    Splice::Stamps stamps;
    Torvex::MPEG::PESPacket::Type type = Torvex::MPEG::PESPacket::Type::OTHER;  // of its first PES
    std::uint64_t last_dts = 0;
    std::size_t pes = 0;
    std::vector<std::uint8_t> head;  // the first payload bytes of its first PES, for video
    bool head_done = false;
    AudioFrames frames;  // of its first PES, unless video
  };
  static constexpr std::size_t HEAD_BYTES = 2048;

  // The next 188 bytes: a packet, or the end of the packets.
  void take(const std::uint8_t* packet);
  void take_packet(const std::uint8_t* packet);
  Track* track_of(std::uint16_t pid, bool create);

  bool done = false;
  std::uint64_t read = 0;
  std::array<std::uint8_t, Torvex::MPEG::TSPacket::SIZE> partial{};  // the start of a packet the last call split
  std::size_t partial_length = 0;
  bool pcr_seen = false;
  std::uint64_t first_pcr = 0;
  std::uint64_t first_pcr_at = 0;
  std::array<Track, Splice::MAX_STREAMS> tracks{};
  std::size_t track_count = 0;
};

}  // namespace Halvern::Streamer
