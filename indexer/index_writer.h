#pragma once

#include <cstdint>
#include <string>

#include "indexer/index_packet.h"

namespace Halvern::IndexGen {

// Where the index generator's finished access points and timing points go.
// Calls come in stream order: at each access-point start `set_tables` (with
// tables on) and, for H.264, `set_stream_headers`, then `add_packet` for
// each packet of the access point; `add_packet` also for packets outside
// any access point, and `add_timing_point` for each accepted PCR with -S.
// Thread contract: the indexer's one thread.
class IndexWriter {
public:
  virtual ~IndexWriter() = default;

  // The PAT, PMT, CAT and CA packets captured so far, concatenated.
  virtual void set_tables(const std::string& tables) = 0;
  // The stream-header PES as 188-byte packets on the video PID.
  virtual void set_stream_headers(const std::string& pes) = 0;
  virtual void add_packet(IndexPacket& packet) = 0;
  virtual void add_timing_point(std::uint64_t offset, double npt) = 0;
  // Whether add_packet reads the packets' ts_bytes; frame assembly fills
  // them only when it does.
  virtual bool reads_packet_bytes() const { return true; }
};

}  // namespace Halvern::IndexGen
