#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/channel/reader.h"
#include "media/mpeg/ts_packet.h"

namespace Torvex::MPEG {

// Reads transport-stream packet headers from a channel, in place: the
// channel's offset is the only position, so a PESReader on the same channel
// goes on where this one stopped. Never throws and never logs; allocates
// nothing, so it may run per packet on the send path.
// Thread contract: no lock; one thread at a time, with its channel.
class TSReader {
public:
  // The channel stays the caller's and must outlive the reader.
  explicit TSReader(Torvex::Channel::Reader& in_) : in(in_) {}

  // Reads the header and adaptation field; on success payload_length is the
  // number of payload bytes that follow in the packet. False when the data
  // ends, the sync byte is wrong (only that byte is then consumed), or the
  // header cannot describe a packet (adaptation field longer than the packet,
  // a PCR flag without room for the PCR, a reserved adaptation_field_control,
  // a packet without payload whose adaptation field does not fill it). The
  // record changes only on success.
  bool read(TSPacket& packet, int& payload_length);
  // read, then skips to the next multiple of 188 bytes of the channel's
  // offset, so the payload is passed over.
  bool read_packet(TSPacket& packet);

  // read from memory, for a reader that holds whole packets: the header at
  // `bytes`, of which `size` are there. On success `length` is the number
  // of header bytes; on failure it is the number read makes its channel
  // consume (1 for a wrong sync byte).
  static bool parse(const std::uint8_t* bytes, std::size_t size, TSPacket& packet, int& payload_length,
                    std::size_t& length);

private:
  Torvex::Channel::Reader& in;
};

}  // namespace Torvex::MPEG
