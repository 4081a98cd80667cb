#pragma once

#include <cstdint>
#include <string>

#include "foundation/channel/writer.h"
#include "media/mpeg/pes_packet.h"

namespace Torvex::MPEG {

// Writes PES packet headers to a channel. An audio or video header that
// PESReader read, written back with the payload length the read returned,
// keeps its length and its PES_packet_length. Never throws and never logs;
// write allocates nothing.
// Thread contract: no lock; one thread at a time, with its channel.
class PESWriter {
public:
  // The channel stays the caller's and must outlive the writer.
  explicit PESWriter(Torvex::Channel::Writer& out_) : out(out_) {}

  // Writes the header for a payload of payload_length bytes; a negative
  // length means unbounded, and so does one too long for the length field.
  // False, writing nothing, for a DTS without a PTS, a time that is no time,
  // or stuffing that is negative or makes the header longer than 255 bytes;
  // false too when the channel fails.
  bool write(const PESPacket& packet, int payload_length);
  // write, then the payload's bytes.
  bool write_packet(const PESPacket& packet, const std::string& payload);

private:
  Torvex::Channel::Writer& out;
};

// Moves the time stamps of the PES header at `header`, which PESReader read
// into the fresh record `packet`, `ticks` of 90 kHz earlier (later for a
// negative count), modulo 2^33, in place: every other bit, the stamps'
// prefixes included, stays as it was; their marker bits are written as 1,
// as the format has them.
void shift_time_stamps(std::uint8_t* header, const PESPacket& packet, std::int64_t ticks);

}  // namespace Torvex::MPEG
