#pragma once

#include "foundation/channel/reader.h"
#include "media/mpeg/pes_packet.h"

namespace Torvex::MPEG {

// Reads PES packet headers from a channel, typically right after the packet
// header that TSReader read from the same channel. Never throws and never
// logs; allocates nothing.
// Thread contract: no lock; one thread at a time, with its channel.
class PESReader {
public:
  // The channel stays the caller's and must outlive the reader.
  explicit PESReader(Torvex::Channel::Reader& in_) : in(in_) {}

  // Reads the header; on success payload_length is the number of payload
  // bytes after it, or -1 for a packet of unbounded length. For a stream id
  // that is neither audio nor video the whole packet body is skipped and the
  // payload length is 0. False when the data ends, the start code is wrong
  // (four bytes are then consumed), or the header contradicts itself (DTS
  // without PTS, time stamps longer than the header, a header longer than
  // the packet). The record changes only on success.
  bool read(PESPacket& packet, int& payload_length);
  // read, then skips the payload; for an unbounded packet, all the rest of
  // the channel's data.
  bool read_packet(PESPacket& packet);

private:
  Torvex::Channel::Reader& in;
};

}  // namespace Torvex::MPEG
