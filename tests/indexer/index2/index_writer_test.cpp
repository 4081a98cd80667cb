#include "indexer/index2/index_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/channel/block_reader.h"
#include "indexer/packetise.h"
#include "media/index2/header.h"
#include "media/index2/reader.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace Halvern::Index2 {
namespace {

using IndexGen::IndexPacket;
using IndexGen::MarkType;
using IndexGen::PacketState;

constexpr std::uint32_t INTRA = Block::FLAG_INTRA;
constexpr std::uint32_t NEW_NPT = Block::FLAG_NEW_NPT;
constexpr std::uint32_t REF = Block::FLAG_REF_DATA;
constexpr std::uint32_t PES_START = Block::FLAG_PES_START;

// A video packet of frame data as frame assembly hands it over: unchanged
// (recorded by reference) unless `modified`, re-encoded in ts_bytes.
IndexPacket frame_packet(std::uint64_t offset, double npt, std::uint32_t continuity, bool modified = false,
                         std::size_t size = 184) {
  IndexPacket packet;
  packet.packet.pid = 0x100;
  packet.packet.offset = offset;
  packet.packet.continuity = continuity;
  packet.packet.data.resize(size);
  for (std::size_t i = 0; i < size; ++i) packet.packet.data[i] = static_cast<std::uint8_t>(offset + i);
  packet.state = PacketState::FRAME;
  packet.npt = npt;
  packet.modified = modified;
  std::uint32_t counter = continuity;
  IndexGen::packetise(packet.packet, counter, packet.ts_bytes);
  return packet;
}

IndexPacket& starts(IndexPacket& packet) {
  packet.frame_start = true;
  packet.stream_header = true;
  return packet;
}

IndexPacket& ends(IndexPacket& packet) {
  packet.marks.push_back({0, MarkType::END});
  return packet;
}

// Whole 188-byte packets of filler on the given PID, as tables or a
// stream-header PES would be, with continuity counters 0, 1, 2 ...
std::string ts_packets(int count, std::uint16_t pid) {
  std::string bytes;
  for (int k = 0; k < count; ++k) {
    std::string packet(188, static_cast<char>(0x10 + k));
    packet[0] = 0x47;
    packet[1] = static_cast<char>(pid >> 8);
    packet[2] = static_cast<char>(pid);
    packet[3] = static_cast<char>(0x10 | k);
    bytes += packet;
  }
  return bytes;
}

std::uint32_t continuity_of(const std::string& bytes, std::size_t packet) {
  return static_cast<std::uint8_t>(bytes[packet * 188 + 3]) & 0x0Fu;
}

class Index2Writer : public ::testing::Test {
protected:
  // The header and the blocks of the index file, read with the codec.
  std::vector<Block> blocks(Header* header = nullptr) {
    const std::string bytes = TestSupport::read_file(index);
    Torvex::Channel::BlockReader in(bytes.data(), bytes.size());
    Header h;
    h.read(in);
    if (header) *header = h;
    EXPECT_EQ(bytes.size() % h.block_size, 0u);
    std::vector<Block> out;
    while (in.remaining()) {
      Block block(h.block_size);
      block.read(in);
      out.push_back(block);
    }
    return out;
  }

  TestSupport::TempDir dir;
  const std::string index = dir / "video.ts.hvi2";
  const std::string frames = dir / "video.ts.hvf";
};

// The blocks of one access point: tables, stream headers, then a reference
// to its unchanged packets in the frame file, written once it ends.
TEST_F(Index2Writer, AccessPointWithFrameFile) {
  IndexWriter writer(Header::FLAG_FRAME_FILE, 256);
  ASSERT_TRUE(writer.open(index, false, frames));
  const std::string tables = ts_packets(2, 0);
  writer.set_tables(tables);
  writer.set_stream_headers(ts_packets(1, 0x100));
  IndexPacket p[] = {frame_packet(1000, 5.0, 7), frame_packet(1376, 5.0, 8), frame_packet(1940, 5.0, 9)};
  // Frame assembly's re-encoding counts from the access point's start; the
  // frame file keeps each packet's own counter, as the headers before it
  // were renumbered to.
  std::string own;
  for (IndexPacket& packet : p) {
    own += packet.ts_bytes;
    packet.ts_bytes.clear();
    std::uint32_t from_start = 0;
    IndexGen::packetise(packet.packet, from_start, packet.ts_bytes);
  }
  writer.add_packet(starts(p[0]));
  writer.add_packet(p[1]);
  writer.add_packet(ends(p[2]));
  ASSERT_TRUE(writer.close());

  Header header;
  const auto b = blocks(&header);
  EXPECT_EQ(header.flags, Header::FLAG_FRAME_FILE);
  EXPECT_EQ(header.block_size, 256u);
  ASSERT_EQ(b.size(), 3u);
  for (std::size_t i = 0; i < b.size(); ++i) {
    EXPECT_EQ(b[i].count, 3u);
    EXPECT_EQ(b[i].index, i);
    EXPECT_EQ(b[i].offset, 1000u);
    EXPECT_DOUBLE_EQ(b[i].npt, 5.0);
  }
  EXPECT_EQ(b[0].flags, INTRA | NEW_NPT);
  EXPECT_EQ(b[0].data + b[1].data, tables);
  EXPECT_EQ(b[1].flags, 0u);
  EXPECT_EQ(b[2].flags, PES_START | REF);
  EXPECT_EQ(b[2].ref_offset, 0u);
  EXPECT_EQ(b[2].ref_length, 564u);
  // The header packet leads the frame's first packet.
  EXPECT_EQ(continuity_of(b[2].data, 0), 6u);
  EXPECT_EQ(TestSupport::read_file(frames), own);
}

// Without a frame file the reference range runs through the input, other
// PIDs between the packets included; a new NPT starts a new range at the
// packet that carries it.
TEST_F(Index2Writer, ReferencesIntoTheInputSplitAtNewNpt) {
  IndexWriter writer(0, 256);
  ASSERT_TRUE(writer.open(index, false, ""));
  writer.set_tables(ts_packets(1, 0));
  IndexPacket p[] = {frame_packet(1000, 1.0, 0), frame_packet(1376, 1.0, 1), frame_packet(1940, 1.04, 2),
                     frame_packet(2128, 0, 3)};
  writer.add_packet(starts(p[0]));
  writer.add_packet(p[1]);
  writer.add_packet(p[2]);
  writer.add_packet(ends(p[3]));
  ASSERT_TRUE(writer.close());
  const auto b = blocks();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].flags, INTRA | NEW_NPT | REF);
  EXPECT_EQ(b[0].ref_offset, 1000u);
  EXPECT_EQ(b[0].ref_length, 940u);  // up to the packet with the new NPT
  EXPECT_EQ(b[1].flags, NEW_NPT | REF);
  EXPECT_EQ(b[1].offset, 1940u);
  EXPECT_DOUBLE_EQ(b[1].npt, 1.04);
  EXPECT_EQ(b[1].ref_offset, 1940u);
  EXPECT_EQ(b[1].ref_length, 376u);
  EXPECT_EQ(b[1].count, 2u);
  EXPECT_EQ(b[1].index, 1u);
}

// A changed packet is inlined, re-encoded so that its last packet carries
// its own continuity counter; without stream headers its first block
// starts the PES.
TEST_F(Index2Writer, ChangedPacketsAreInlined) {
  IndexWriter writer(0, 256);
  ASSERT_TRUE(writer.open(index, false, ""));
  writer.set_tables(ts_packets(1, 0));
  IndexPacket first = frame_packet(500, 2.0, 1, true, 185);  // two TS packets
  IndexPacket second = frame_packet(688, 2.0, 2);
  writer.add_packet(starts(first));
  writer.add_packet(ends(second));
  ASSERT_TRUE(writer.close());
  const auto b = blocks();
  ASSERT_EQ(b.size(), 3u);  // tables, then 376 inline bytes in two blocks
  EXPECT_EQ(b[0].flags, INTRA | NEW_NPT);
  EXPECT_EQ(b[1].flags, PES_START);
  const std::string inline_bytes = b[1].data + b[2].data;
  ASSERT_EQ(inline_bytes.size(), 376u);
  EXPECT_EQ(continuity_of(inline_bytes, 0), 0u);
  EXPECT_EQ(continuity_of(inline_bytes, 1), 1u);
  EXPECT_EQ(b[2].flags, REF);  // the unchanged packet after them
  EXPECT_EQ(b[2].ref_offset, 688u);
  EXPECT_EQ(b[2].ref_length, 188u);
}

TEST_F(Index2Writer, StreamHeadersEndJustBeforeTheFramesCounter) {
  IndexWriter writer(0, 1024);
  ASSERT_TRUE(writer.open(index, false, ""));
  writer.set_stream_headers(ts_packets(3, 0x100));
  IndexPacket p = frame_packet(0, 1.0, 0);
  writer.add_packet(ends(starts(p)));
  ASSERT_TRUE(writer.close());
  const auto b = blocks();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].flags, INTRA | NEW_NPT | PES_START | REF);
  EXPECT_EQ(continuity_of(b[0].data, 0), 13u);
  EXPECT_EQ(continuity_of(b[0].data, 1), 14u);
  EXPECT_EQ(continuity_of(b[0].data, 2), 15u);
}

// With tables off and no stream headers the access point's first block
// is still INTRA, and an unchanged first packet still makes a block, so
// the server finds every access point.
TEST_F(Index2Writer, AccessPointWithoutTablesIsStillIntra) {
  struct Case {
    const char* what;
    bool modified;
    double npt;
    std::uint32_t flags;
  } cases[] = {
      {"changed first packet", true, 3.0, INTRA | NEW_NPT | PES_START | REF},
      {"unchanged first packet", false, 3.0, INTRA | NEW_NPT | REF},
      {"unchanged first packet, no new NPT", false, 0, INTRA | REF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IndexWriter writer(0, 256);
    ASSERT_TRUE(writer.open(index, false, ""));
    IndexPacket first = frame_packet(188, c.npt, 0, c.modified);
    IndexPacket last = frame_packet(376, 0, 1);
    writer.add_packet(starts(first));
    writer.add_packet(ends(last));
    ASSERT_TRUE(writer.close());
    const auto b = blocks();
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b[0].flags, c.flags);
    EXPECT_EQ(b[0].offset, 188u);
    for (std::size_t i = 1; i < b.size(); ++i) EXPECT_EQ(b[i].flags & INTRA, 0u);
  }
}

TEST_F(Index2Writer, TimingPoints) {
  IndexWriter writer(0, 256);
  ASSERT_TRUE(writer.open(index, false, ""));
  writer.add_timing_point(0, 0.0);  // no time yet
  writer.add_timing_point(188, 0.5);
  writer.add_timing_point(376, 0.5);  // no change
  IndexPacket outside = frame_packet(564, 0.75, 0);
  outside.state = PacketState::OUTSIDE;
  writer.add_packet(outside);

  // Inside an access point a timing point joins the run while its last
  // block has no reference range open, and is written ahead of it after.
  IndexPacket p[] = {frame_packet(1000, 1.0, 0, true), frame_packet(1188, 0, 1), frame_packet(1376, 0, 2)};
  writer.add_packet(starts(p[0]));
  writer.add_timing_point(1100, 1.1);
  writer.add_packet(p[1]);
  writer.add_timing_point(1300, 1.2);
  writer.add_packet(ends(p[2]));
  ASSERT_TRUE(writer.close());

  const auto b = blocks();
  ASSERT_EQ(b.size(), 5u);
  const std::uint64_t offsets[] = {188, 564, 1300, 1000, 1100};
  const double npts[] = {0.5, 0.75, 1.2, 1.0, 1.1};
  for (std::size_t i = 0; i < b.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(b[i].offset, offsets[i]);
    EXPECT_DOUBLE_EQ(b[i].npt, npts[i]);
  }
  for (std::size_t i : {0, 1, 2}) {
    EXPECT_EQ(b[i].flags, NEW_NPT);
    EXPECT_EQ(b[i].count, 0u);
  }
  EXPECT_EQ(b[3].flags, INTRA | NEW_NPT | PES_START);
  EXPECT_EQ(b[4].flags, NEW_NPT | REF);  // the timing block took up the reference range
  EXPECT_EQ(b[4].ref_offset, 1188u);
  EXPECT_EQ(b[4].ref_length, 376u);
  EXPECT_EQ(b[4].count, 2u);
  EXPECT_EQ(b[4].index, 1u);
}

// The last access point is kept when the stream ends inside it, and one
// whose end mark was lost is ended by the next start.
TEST_F(Index2Writer, AccessPointsWithoutAnEndMark) {
  IndexWriter writer(0, 256);
  ASSERT_TRUE(writer.open(index, false, ""));
  writer.set_tables(ts_packets(1, 0));
  IndexPacket p[] = {frame_packet(0, 1.0, 0), frame_packet(188, 0, 1), frame_packet(376, 2.0, 2),
                     frame_packet(564, 0, 3)};
  writer.add_packet(starts(p[0]));
  writer.add_packet(p[1]);
  writer.add_packet(starts(p[2]));
  writer.add_packet(p[3]);
  ASSERT_TRUE(writer.close());
  const auto b = blocks();
  ASSERT_EQ(b.size(), 2u);
  for (const Block& block : b) {
    EXPECT_EQ(block.flags, INTRA | NEW_NPT | REF);
    EXPECT_EQ(block.count, 1u);
    EXPECT_EQ(block.ref_length, 376u);
  }
  EXPECT_EQ(b[1].offset, 376u);
}

TEST_F(Index2Writer, OpenFailures) {
  TestSupport::LogCapture log;
  struct Case {
    const char* what;
    std::uint32_t flags;
    std::uint32_t block_size;
    std::string index;
    std::string frames;
    std::string logged;  // the Error line, which names the file and says why
  } cases[] = {
      {"frame file without a name", Header::FLAG_FRAME_FILE, 256, index, "",
       "Can't open output file: " + index + ": index flag 1 needs a frame file (-Ix or -IX)"},
      {"index in no directory", 0, 256, dir / "none/x.hvi2", "",
       "Can't open output file: " + dir / "none/x.hvi2" + ": No such file or directory"},
      {"frame file in no directory", Header::FLAG_FRAME_FILE, 256, index, dir / "none/x.hvf",
       "Can't open output file: " + dir / "none/x.hvf" + ": No such file or directory"},
      {"block too small for data", 0, 36, index, "", "Index block size 36 leaves no room for data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IndexWriter writer(c.flags, c.block_size);
    EXPECT_FALSE(writer.open(c.index, false, c.frames));
    EXPECT_FALSE(writer.is_open());
    EXPECT_TRUE(writer.close());
    EXPECT_EQ(log.count(c.logged, Torvex::Log::ERROR), 1) << c.logged;
  }
  // One line each, and nothing left behind: not the index of a frame file
  // that could not be opened either.
  EXPECT_EQ(log.count("Can't open", Torvex::Log::ERROR), 3);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A full disk, for the index or the frame file, makes close report failure,
// whether a write meets it or only the last flush.
TEST_F(Index2Writer, WriteFailuresAreReportedByClose) {
  struct Case {
    const char* what;
    std::uint32_t flags;
    std::string index;
    std::string frames;
    std::uint64_t access_points;
    const char* error;
  } cases[] = {
      {"index", 0, "/dev/full", "", 200, "Can't write output file: /dev/full"},
      {"index, on its last flush", 0, "/dev/full", "", 1, "Can't write output file: /dev/full"},
      {"frame file", Header::FLAG_FRAME_FILE, index, "/dev/full", 200, "Can't write output file: /dev/full"},
      {"frame file, on its last flush", Header::FLAG_FRAME_FILE, index, "/dev/full", 1,
       "Can't write output file: /dev/full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::LogCapture log;
    IndexWriter writer(c.flags, 256);
    ASSERT_TRUE(writer.open(c.index, false, c.frames));
    writer.set_tables(ts_packets(1, 0));
    for (std::uint64_t k = 0; k < c.access_points; ++k) {
      IndexPacket p = frame_packet(k * 188, 1.0 + static_cast<double>(k), static_cast<std::uint32_t>(k & 15));
      writer.add_packet(ends(starts(p)));
    }
    EXPECT_FALSE(writer.close());
    EXPECT_EQ(log.count(c.error, Torvex::Log::ERROR), 1);
    EXPECT_FALSE(writer.is_open());
  }
}

TEST_F(Index2Writer, FramesAppendToAnExistingFrameFile) {
  const std::string before(376, 'x');
  dir.write("video.ts.hvf", before);
  IndexWriter writer(Header::FLAG_FRAME_FILE, 256);
  ASSERT_TRUE(writer.open(index, true, frames));
  IndexPacket p = frame_packet(0, 1.0, 0);
  writer.add_packet(ends(starts(p)));
  ASSERT_TRUE(writer.close());
  const auto b = blocks();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].ref_offset, 376u);
  EXPECT_EQ(TestSupport::read_file(frames), before + p.ts_bytes);
}

// An access point that needs more blocks than a run can count is left out
// as it grows, without holding its blocks; the next one is written.
TEST_F(Index2Writer, AccessPointTooLargeForARun) {
  TestSupport::LogCapture log;
  IndexWriter writer(0, 37);  // one byte of inline data a block
  ASSERT_TRUE(writer.open(index, false, ""));
  writer.set_tables(std::string(70000, 't'));
  IndexPacket big = frame_packet(0, 1.0, 0);
  writer.add_packet(ends(starts(big)));
  writer.set_tables("T");
  IndexPacket small = frame_packet(188, 2.0, 1);
  writer.add_packet(ends(starts(small)));
  ASSERT_TRUE(writer.close());
  EXPECT_EQ(log.count("needs more than 65535 index blocks - left out", Torvex::Log::ERROR), 1);
  const auto b = blocks();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].offset, 188u);
  EXPECT_EQ(b[0].data, "T");
  EXPECT_EQ(b[0].flags, INTRA | NEW_NPT | REF);
}

// What sorvend makes of the index: seek targets at access points, the bit
// rate from the last block, and each run read back whole.
TEST_F(Index2Writer, ReadBackByTheServersReader) {
  const std::string tables = ts_packets(2, 0);
  const std::string headers = ts_packets(1, 0x100);
  {
    IndexWriter writer(Header::FLAG_FRAME_FILE, 256);
    ASSERT_TRUE(writer.open(index, false, frames));
    std::uint64_t offset = 0;
    for (int second = 1; second <= 10; ++second) {
      writer.set_tables(tables);
      writer.set_stream_headers(headers);
      IndexPacket first = frame_packet(offset, second, 0, true);
      IndexPacket last = frame_packet(offset + 188, 0, 1);
      writer.add_packet(starts(first));
      writer.add_packet(ends(last));
      writer.add_timing_point(offset + 50000, second + 0.5);
      offset += 100000;
    }
    writer.add_timing_point(offset, 10.9);
    ASSERT_TRUE(writer.close());
  }

  Reader reader(index);
  ASSERT_TRUE(reader.is_valid());
  EXPECT_EQ(reader.get_flags(), Header::FLAG_FRAME_FILE);
  EXPECT_EQ(reader.get_bitrate(), static_cast<int>(1000000 * 8 / 10.9));
  struct Seek {
    double npt;
    bool intra;
    double found;
    std::uint64_t offset;
  } seeks[] = {
      {3.2, true, 4.0, 300000}, {3.2, false, 3.0, 200000}, {3.7, false, 3.5, 250000}, {7.0, true, 7.0, 600000}};
  for (const Seek& s : seeks) {
    SCOPED_TRACE(testing::Message() << s.npt << (s.intra ? " intra" : ""));
    double npt = s.npt;
    std::uint64_t offset = 0, position = 0;
    ASSERT_TRUE(reader.find_npt(npt, s.intra, offset, position));
    EXPECT_DOUBLE_EQ(npt, s.found);
    EXPECT_EQ(offset, s.offset);
    if (s.intra) {
      Block run;
      ASSERT_TRUE(reader.read_block(position, run));
      EXPECT_EQ(run.flags & INTRA, INTRA);
    }
  }

  // The fourth access point, read as one run: tables, headers, the changed
  // first packet inline, and the second packet in the frame file.
  const std::string bytes = TestSupport::read_file(index);
  Torvex::Channel::BlockReader in(bytes.data(), bytes.size());
  Header header;
  header.read(in);
  std::vector<Block> runs;
  while (in.remaining()) {
    Block run(header.block_size);
    run.read_multi(in);
    runs.push_back(run);
  }
  ASSERT_EQ(runs.size(), 21u);  // ten access points, eleven timing points
  const Block& fourth = runs[6];
  EXPECT_EQ(fourth.offset, 300000u);
  EXPECT_EQ(fourth.flags & INTRA, INTRA);
  IndexPacket changed = frame_packet(300000, 4.0, 0, true);
  std::string encoded;
  std::uint32_t continuity = 0;
  IndexGen::packetise(changed.packet, continuity, encoded);
  std::string renumbered = headers;
  renumbered[3] = static_cast<char>(0x1F);
  EXPECT_EQ(fourth.data, tables + renumbered + encoded);
  EXPECT_EQ(fourth.ref_length, 188u);
  EXPECT_EQ(TestSupport::read_file(frames).substr(fourth.ref_offset, 188), frame_packet(300188, 0, 1).ts_bytes);
}

}  // namespace
}  // namespace Halvern::Index2
