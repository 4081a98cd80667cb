#pragma once

// Transport-stream packets and table sections made and taken apart with
// the MPEG-2 codec, for the tests of the indexer's pipes.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "foundation/channel/block_reader.h"
#include "foundation/channel/block_writer.h"
#include "indexer/ts_pipeline.h"
#include "media/mpeg/pat_writer.h"
#include "media/mpeg/pmt_writer.h"
#include "media/mpeg/ts_reader.h"
#include "media/mpeg/ts_writer.h"

namespace Halvern::IndexGen::Testing {

// One 188-byte packet; the payload (at most 184 bytes) is padded by an
// adaptation field.
inline std::string ts_packet(std::uint16_t pid, const std::string& payload, int continuity = 0,
                             bool payload_unit_start = false, double pcr = -1) {
  Torvex::MPEG::TSPacket header;
  header.pid = pid;
  header.payload_unit_start = payload_unit_start;
  header.pcr = pcr;
  std::string bytes(188, '\0');
  Torvex::Channel::BlockWriter out(bytes.data(), bytes.size());
  int length = static_cast<int>(payload.size());
  EXPECT_TRUE(Torvex::MPEG::TSWriter(out).write_packet(header, reinterpret_cast<const std::uint8_t*>(payload.data()),
                                                       length, continuity));
  EXPECT_EQ(static_cast<std::size_t>(length), payload.size());
  return bytes;
}

// A packet taken apart by the codec.
struct Decoded {
  Torvex::MPEG::TSPacket header;
  std::string payload;
};

inline Decoded decode(const std::string& bytes, std::size_t at = 0) {
  Decoded d;
  Torvex::Channel::BlockReader in(bytes.data() + at, 188);
  int length = 0;
  EXPECT_TRUE(Torvex::MPEG::TSReader(in).read(d.header, length));
  d.payload = bytes.substr(at + 188 - static_cast<std::size_t>(length), static_cast<std::size_t>(length));
  return d;
}

// A table section written by its codec writer, with the pointer field
// before it and the CRC after it.
template <class Writer, class Table>
std::string section(const Table& table) {
  std::string bytes(2048, '\0');
  Torvex::Channel::BlockWriter out(bytes.data(), bytes.size());
  EXPECT_TRUE(Writer(out).write(table));
  bytes.resize(static_cast<std::size_t>(out.offset));
  return bytes;
}

}  // namespace Halvern::IndexGen::Testing

namespace Halvern::IndexGen::Testing {

// The packet as the pipeline hands it to the pipes.
inline Packet packet_of(const std::string& bytes, std::uint64_t offset = 0) {
  Packet packet;
  std::size_t length = 0;
  EXPECT_GE(bytes.size(), 188u);
  EXPECT_EQ(TSPipeline::read_packet(reinterpret_cast<const std::uint8_t*>(bytes.data()), packet, length),
            PacketFault::NONE);
  packet.offset = offset;
  // A copy holds its payload, which the packet read refers to in `bytes`.
  Packet owned = packet;
  return owned;
}

}  // namespace Halvern::IndexGen::Testing
