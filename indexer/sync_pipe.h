#pragma once

#include <cstdint>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>

#include "foundation/channel/stream_reader.h"
#include "indexer/ts_pipe.h"
#include "media/mpeg/ts_reader.h"

namespace Halvern::IndexGen {

// The offset sync file has no packet that matches an input packet.
class SyncFailureException : public std::exception {
public:
  const char* what() const noexcept override { return "Could not synchronise with offset file"; }
};

// Makes the index point into a second file (the offset sync file) that
// holds the same packets as the input, possibly at other positions and
// among other packets. Each input packet is found there by the last PCR
// before it, its PID and its ordinal number on that PID since that PCR
// (packets before any PCR count from the file's start); the pipes
// downstream get a copy of the packet whose offset is its position in the
// offset sync file.
//
// The offset sync file is read forward only, one packet per 188 bytes from
// its start; packets that match nothing are passed over. When it ends (or a
// slot does not start with a sync byte) before a match, `process` throws
// SyncFailureException before any pipe downstream saw the packet.
// Thread contract: the indexer's one thread.
class SyncPipe : public TSPipe {
public:
  SyncPipe();
  ~SyncPipe() override;
  SyncPipe(const SyncPipe&) = delete;
  SyncPipe& operator=(const SyncPipe&) = delete;

  // Opens the offset sync file; false when it cannot be read.
  bool open(const std::string& path);
  // The position in the offset sync file of the packet with that PID that
  // is the count-th (from 1) after the PCR `pcr` (-1: before any PCR).
  std::uint64_t find_offset(double pcr, std::uint16_t pid, std::uint64_t count);

  void process(Packet& packet) override;

private:
  std::unique_ptr<std::ifstream> file;
  std::unique_ptr<Torvex::Channel::StreamReader> reader;
  std::unique_ptr<Torvex::MPEG::TSReader> packet_reader;
  double input_pcr = -1;
  std::unordered_map<std::uint16_t, std::uint64_t> input_counts;  // per PID since input_pcr
  double sync_pcr = -1;
  std::unordered_map<std::uint16_t, std::uint64_t> sync_counts;  // per PID since sync_pcr
  Packet copy;
};

}  // namespace Halvern::IndexGen
