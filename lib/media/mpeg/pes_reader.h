#pragma once

#include <cstdint>

#include "foundation/channel/reader.h"
#include "media/mpeg/pes_packet.h"

namespace Torvex::MPEG {

// Whether PES packets of this stream id carry the optional header, and with
// it their time stamps: audio, video and private stream 1 (AC-3, DTS,
// subtitles, teletext) do; padding, private stream 2, ECM, EMM, DSM-CC and
// the program stream's own packets do not.
bool has_optional_header(std::uint8_t stream_id);

// Reads PES packet headers from a channel, typically right after the packet
// header that TSReader read from the same channel. Never throws and never
// logs; allocates nothing.
// Thread contract: no lock; one thread at a time, with its channel.
class PESReader {
public:
  // The channel stays the caller's and must outlive the reader.
  explicit PESReader(Torvex::Channel::Reader& in_) : in(in_) {}

  // Reads the header; on success payload_length is the number of payload
  // bytes after it, or -1 for a packet of unbounded length. A stream id
  // that is neither audio nor video reads as OTHER; its optional header and
  // time stamps are read as theirs when it has one (has_optional_header, and
  // a body that begins with the header's marker bits, which needs a channel
  // that can rewind); otherwise the whole packet body is skipped and the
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
