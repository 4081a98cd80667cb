#pragma once

#include <cstdint>

#include "foundation/channel/writer.h"
#include "media/mpeg/ts_packet.h"

namespace Torvex::MPEG {

// Writes transport-stream packet headers to a channel. A header that
// TSReader read, written back with the payload length the read returned and
// the packet's own counter, takes exactly as many bytes as before, so the
// payload stays where it was. Never throws and never logs; allocates nothing.
// Thread contract: no lock; one thread at a time, with its channel.
class TSWriter {
public:
  // The channel stays the caller's and must outlive the writer.
  explicit TSWriter(Torvex::Channel::Writer& out_) : out(out_) {}

  // Writes the header and the adaptation field with its stuffing.
  // payload_length: in, the payload bytes the caller has (0 for a packet
  // without payload); out, the number that fit, which the caller then writes.
  // continuity_counter: in, this packet's counter; out, the next packet's. A
  // packet without payload carries the counter unchanged and does not
  // advance it. The record's own continuity_counter is not used.
  // False, writing nothing, for a negative length, a PID above 0x1FFF or a
  // PCR that is no time; false too when the channel fails.
  bool write(const TSPacket& packet, int& payload_length, int& continuity_counter);
  // write, then the first payload_length bytes (as write left it) of payload.
  bool write_packet(const TSPacket& packet, const std::uint8_t* payload, int& payload_length, int& continuity_counter);

private:
  Torvex::Channel::Writer& out;
};

}  // namespace Torvex::MPEG
