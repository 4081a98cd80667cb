/*
 * Cuts payload bytes into 188-byte transport-stream packets at the end of a string. The shorter
 * overload passes the packet's own payload to the longer one, whose loop writes one packet a turn
 * and hands the advanced counter back to the caller.
 */
#include "indexer/packetise.h"

#include <algorithm>

#include "foundation/channel/block_writer.h"
#include "media/mpeg/ts_writer.h"

namespace Halvern::IndexGen {

Torvex::MPEG::TSPacket ts_header(const Packet& packet) {
  Torvex::MPEG::TSPacket header;
  header.pid = packet.pid;
  header.payload_unit_start = packet.payload_unit_start;
  header.discontinuity = packet.discontinuity;
  header.random_access = packet.random_access;
  header.scrambling = packet.scrambling;
  header.pcr = packet.pcr;
  return header;
}

void packetise(const Packet& packet, std::uint32_t& continuity, std::string& out) {
  packetise(packet, packet.data.data(), packet.data.size(), continuity, out);
}

void packetise(const Packet& packet, const std::uint8_t* payload, std::size_t size, std::uint32_t& continuity,
               std::string& out) {
  Torvex::MPEG::TSPacket header = ts_header(packet);
  int counter = static_cast<int>(continuity & 0x0F);
  std::size_t left = size;
  while (left) {
    const std::size_t at = out.size();
    // Growing may move the string's bytes, so the writer takes their address only afterwards.
    out.resize(at + Torvex::MPEG::TSPacket::SIZE);
    Torvex::Channel::BlockWriter writer(out.data() + at, Torvex::MPEG::TSPacket::SIZE);
    Torvex::MPEG::TSWriter ts(writer);
    // Before the write, the most a packet can carry; after it, what the packet took, since a PCR's
    // adaptation field leaves less room. Without a PCR, 400 bytes go as 184, 184 and 32.
    int length = static_cast<int>(std::min<std::size_t>(left, Torvex::MPEG::TSPacket::PAYLOAD_SIZE));
    // Only a PID beyond 13 bits or a PCR that is no time fail (the block
    // holds a whole packet): the packet is cut off there.
    if (!ts.write_packet(header, payload, length, counter)) {
      out.resize(at);
      break;
    }
    payload += length;
    left -= static_cast<std::size_t>(length);
    header.pcr = -1;
    header.payload_unit_start = false;
    header.discontinuity = false;
  }
  continuity = static_cast<std::uint32_t>(counter);
}

}  // namespace Halvern::IndexGen
