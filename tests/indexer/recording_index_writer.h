/*
 * A test double for IndexWriter that appends every call to one list, so a test can check both what
 * was written and how the different kinds of call were interleaved.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "indexer/index_writer.h"

namespace Halvern::IndexGen::Testing {

// An index writer that keeps what it is given, in order.
class RecordingIndexWriter : public IndexWriter {
public:
  struct Call {
    enum class Kind { TABLES, STREAM_HEADERS, PACKET, TIMING_POINT };
    Kind kind;
    std::string bytes;   // tables or stream headers
    IndexPacket packet;  // a copy of the packet
    std::uint64_t offset = 0;
    double npt = 0;
  };

  void set_tables(const std::string& tables) override { calls.push_back({Call::Kind::TABLES, tables, {}, 0, 0}); }
  void set_stream_headers(const std::string& pes) override {
    calls.push_back({Call::Kind::STREAM_HEADERS, pes, {}, 0, 0});
  }
  void add_packet(IndexPacket& packet) override {
    // The packet arrives by non-const reference, so the copy keeps it as it was at this call.
    calls.push_back({Call::Kind::PACKET, "", packet, packet.packet.offset, packet.npt});
  }
  void add_timing_point(std::uint64_t offset, double npt) override {
    calls.push_back({Call::Kind::TIMING_POINT, "", {}, offset, npt});
  }

  // The pointers lead into calls: a further recorded call may reallocate the vector and leave them
  // dangling.
  std::vector<const Call*> of(Call::Kind kind) const {
    std::vector<const Call*> out;
    for (const Call& c : calls)
      if (c.kind == kind) out.push_back(&c);
    return out;
  }

  std::vector<Call> calls;
};

}  // namespace Halvern::IndexGen::Testing
