/*
 * Checks that SyncPipe gives packets the offsets they have in a second file, the sync file, and
 * throws SyncFailureException once a packet cannot be found there. Each case feeds the same twelve
 * packets through a pipeline and varies only the sync file. One OffsetsPipe behind the SyncPipe
 * records the replaced offsets, and another, next to it in the pipeline, records the input's own.
 */
#include "indexer/sync_pipe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "indexer/ts_pipeline.h"
#include "support/temp_dir.h"
#include "ts_stream.h"

namespace Halvern::IndexGen {
namespace {

using Testing::ts_packet;

class OffsetsPipe : public TSPipe {
public:
  void process(Packet& p) override { offsets.push_back(p.offset); }
  std::vector<std::uint64_t> offsets;
};

// Packet k of a small stream: three PIDs, a PCR on every fourth packet from
// the third on, so that the first packets precede any PCR.
std::string packet(int k) {
  // Packets 2, 6 and 10 carry a PCR; -1 asks for none. The 176-byte payload leaves exactly the 8
  // bytes an adaptation field with a PCR takes.
  const auto pid = static_cast<std::uint16_t>(0x100 + k % 3);
  return ts_packet(pid, std::string(176, static_cast<char>('a' + k)), k % 16, false, k % 4 == 2 ? k * 0.04 : -1);
}

std::string packets(int from, int to) {
  std::string bytes;
  for (int k = from; k < to; ++k) bytes += packet(k);
  return bytes;
}

// PID 0x200 is none of the stream's 0x100 to 0x102. Each such packet in the sync file moves the
// offsets after it on by 188.
const std::string other_packet = ts_packet(0x200, std::string(184, 'x'));

TEST(SyncPipe, OffsetsComeFromTheOffsetSyncFile) {
  struct Case {
    const char* what;
    std::string sync;
    std::vector<std::uint64_t> offsets;  // of the packets that passed
    bool lost;                           // the sync was lost after them
  } cases[] = {
      {"the same file", packets(0, 12), {0, 188, 376, 564, 752, 940, 1128, 1316, 1504, 1692, 1880, 2068}, false},
      {"an extra packet before the others",
       other_packet + packets(0, 12),
       {188, 376, 564, 752, 940, 1128, 1316, 1504, 1692, 1880, 2068, 2256},
       false},
      {"extra packets between them, before the first PCR too",
       packet(0) + other_packet + packets(1, 7) + other_packet + other_packet + packets(7, 12),
       {0, 376, 564, 752, 940, 1128, 1316, 1880, 2068, 2256, 2444, 2632},
       false},
      {"a first byte that is not a sync byte", "\x01" + packets(0, 12), {}, true},
      {"a packet missing", packets(0, 5) + packets(6, 12), {0, 188, 376, 564, 752}, true},
      {"a file that ends early", packets(0, 9), {0, 188, 376, 564, 752, 940, 1128, 1316, 1504}, true},
      {"an empty file", "", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::TempDir dir;
    SyncPipe sync;
    ASSERT_TRUE(sync.open(dir.write("sync.ts", c.sync)));
    OffsetsPipe downstream;
    OffsetsPipe input;
    sync.pipes.push_back(&downstream);
    TSPipeline pipeline(0);
    // The order matters: sync throws before input is given the same packet, so input has seen just
    // as many packets as passed.
    pipeline.pipes = {&sync, &input};
    const std::string bytes = packets(0, 12);
    bool lost = false;
    try {
      pipeline.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    } catch (const SyncFailureException&) {
      lost = true;
    }
    EXPECT_EQ(downstream.offsets, c.offsets);
    EXPECT_EQ(lost, c.lost);
    // The pipeline's own packets keep their input offsets.
    ASSERT_EQ(input.offsets.size(), c.offsets.size());
    // The replaced offset must not leak into the packet that the next pipe of the pipeline is
    // given.
    for (std::size_t i = 0; i < input.offsets.size(); ++i) EXPECT_EQ(input.offsets[i], 188 * i);
  }
}

TEST(SyncPipe, WithoutAFileNothingMatches) {
  TestSupport::TempDir dir;
  SyncPipe sync;
  EXPECT_FALSE(sync.open(dir / "missing.ts"));
  // A failed open does not stop later lookups; they end in the same exception as a lost sync.
  EXPECT_THROW(sync.find_offset(-1, 0x100, 1), SyncFailureException);
}

}  // namespace
}  // namespace Halvern::IndexGen
