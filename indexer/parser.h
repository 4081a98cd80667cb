#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "indexer/index_packet.h"

namespace Halvern::IndexGen {

// Finds the access points of one video stream and marks them on the video
// packets, which are handed over once each, in stream order, as they lie in
// the frame queue. A parser keeps pointers to at most two of those packets
// (the last one it parsed, and one that may still receive an end mark) and
// holds them in state HELD until it lets them go (state NEW); frame
// assembly must not emit or move a packet while it is held.
// Thread contract: the indexer's one thread.
class Parser {
public:
  // A byte position: in `packet`, or in the last packet parsed before it at
  // a negative offset from that packet's end; no packet when there is none.
  struct Position {
    IndexPacket* packet = nullptr;
    std::int32_t offset = 0;
  };

  virtual ~Parser() = default;

  virtual void parse(IndexPacket& packet) = 0;

  // Appends a mark. A negative offset counts back from the end of the
  // payload; offsets are kept inside the payload, except that the offset
  // just past its end is allowed.
  static void mark(IndexPacket& packet, std::int32_t offset, MarkType type);

protected:
  // The position `back` bytes before payload byte i of the current packet,
  // counting only elementary-stream bytes (those after its PES header).
  Position locate(IndexPacket& current, std::size_t i, std::size_t back) const;
  // The first elementary-stream byte of the packet's payload.
  static std::size_t stream_start(const IndexPacket& packet);
  IndexPacket* previous = nullptr;  // the last packet parsed that had payload; not owned
};

}  // namespace Halvern::IndexGen
