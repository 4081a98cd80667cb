#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "indexer/packet.h"
#include "media/mpeg/ts_packet.h"

namespace Halvern::IndexGen {

// The transport-stream header fields of the packet.
Torvex::MPEG::TSPacket ts_header(const Packet& packet);

// Appends the packet's payload to `out` as consecutive 188-byte
// transport-stream packets with the packet's header fields; an adaptation
// field with stuffing fills a packet whose payload is short. Only the first
// packet keeps the PCR, payload-unit-start and discontinuity flags. Each
// packet takes `continuity` (4 bits), which then advances modulo 16. An
// empty payload appends nothing. Appending to a string that keeps its
// capacity does not allocate.
void packetise(const Packet& packet, std::uint32_t& continuity, std::string& out);

// The same for `size` bytes that need not fit one packet (a table section,
// a PES): the header fields are the packet's, its payload is not used.
void packetise(const Packet& header, const std::uint8_t* payload, std::size_t size, std::uint32_t& continuity,
               std::string& out);

}  // namespace Halvern::IndexGen
