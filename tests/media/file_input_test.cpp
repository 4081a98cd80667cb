#include "media/file_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/directory.h"
#include "core/read_buffer.h"
#include "core/stream_manager.h"
#include "foundation/channel/block_reader.h"
#include "foundation/channel/block_writer.h"
#include "foundation/init/sequence.h"
#include "foundation/xml/configuration.h"
#include "media/index2/reader.h"
#include "media/mpeg/pes_reader.h"
#include "media/mpeg/pes_writer.h"
#include "media/mpeg/ts_reader.h"
#include "media/mpeg/ts_writer.h"
#include "media/splice_scan.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/index2_builder.h"
#include "support/index_damage.h"
#include "support/log_capture.h"
#include "support/sample_stream.h"
#include "support/temp_dir.h"
#include "support/test_directory.h"
#include "support/xml_text.h"

namespace Halvern::Streamer {
namespace {

using Index2::Block;
using Index2::Testing::build_index;
using Index2::Testing::make_block;

constexpr std::uint32_t NEW_NPT = Block::FLAG_NEW_NPT;
constexpr std::uint32_t INTRA = Block::FLAG_INTRA;

std::string bytes(std::size_t n) {
  std::string text(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : text) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return text;
}

// The stream core's side of reading: buffers, queues and the running
// stream position.
class FileInputTest : public ::testing::Test {
protected:
  // The tests' files are small: unless a case says how, they are read
  // directly, as larger files are.
  std::unique_ptr<FileInput> make(const std::string& xml = "<file/>") {
    auto element = TestSupport::parse_xml(xml);
    if (&element->get_child("direct") == &Torvex::XML::Element::none) element->add("direct")->set_attr("min-size", "0");
    std::unique_ptr<Input> input = StreamManager::input_registry.create(element->name, *element);
    return std::unique_ptr<FileInput>(dynamic_cast<FileInput*>(input.release()));
  }

  // The item as the providers make it: rated by its index when it has one.
  PlaylistItem item(const std::string& path, int rate = 0, double end = 0, double early_end = -1) {
    PlaylistItem i = assets.directory.file_item("a", path, rate);
    i.end = end;
    i.early_end = early_end;
    return i;
  }

  // One read into the current buffer; the payload it added.
  std::string read_once(FileInput& input) {
    const std::uint32_t before = buffer.segments.get_count();
    const std::uint64_t n = input.read(buffer, {}, {}, position, rates, access_points);
    position += n;
    std::string added;
    for (std::uint32_t i = before; i < buffer.segments.get_count(); ++i)
      added.append(reinterpret_cast<const char*>(buffer.segments[i].data), buffer.segments[i].length);
    EXPECT_EQ(added.size(), n);
    return added;
  }

  // Reads until the input has nothing more, emptying each full buffer as the
  // stream does once it has sent it.
  std::string read_all(FileInput& input) {
    std::string all;
    for (int i = 0; i < 10000; ++i) {
      if (buffer.full) buffer.reset();
      const std::string added = read_once(input);
      if (added.empty()) break;
      all += added;
    }
    return all;
  }

  std::vector<RateEntry> drain_rates() {
    std::vector<RateEntry> out;
    for (; const RateEntry* e = rates.front(); rates.pop()) out.push_back(*e);
    return out;
  }

  TestSupport::TempDir dir;
  TestSupport::TestDirectory assets;
  ReadBuffer buffer{128 * 1024};
  RingQueue<RateEntry> rates{1000};
  RingQueue<AccessPoint> access_points{1000};
  std::uint64_t position = 0;
};

class FileInputReadTest : public FileInputTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FileInputReadTest, NormalPlayGivesTheFileByteForByte) {
  const std::string sample = TestSupport::read_file(TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2));
  ASSERT_FALSE(sample.empty());
  const std::string path = dir.write("a.ts", sample);
  auto input = make(GetParam() ? "<file/>" : "<file><direct read='no'/></file>");
  ASSERT_TRUE(input->open(item(path, 1000000)));
  EXPECT_EQ(input->get_length(), sample.size());
  EXPECT_TRUE(read_all(*input) == sample);
  // Without an index every read queues the item's rate at its position.
  const auto entries = drain_rates();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().position, 0u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.rate, 1000000u);
    EXPECT_EQ(e.npt, -1.0);
  }
}

INSTANTIATE_TEST_SUITE_P(DirectAndBuffered, FileInputReadTest, ::testing::Bool());

// A file shorter than direct/@min-size (1 MiB unless set) is read through
// the page cache, whole page-aligned reads or not; a longer one directly.
TEST_F(FileInputTest, ShortFilesAreReadThroughThePageCache) {
  const struct {
    const char* config;
    std::size_t size;
    std::uint32_t alignment;
  } cases[] = {
      {"<file><direct/></file>", 100000, 1},
      {"<file><direct/></file>", 1048576, 4096},
      {"<file><direct min-size='1000'/></file>", 999, 1},
      {"<file><direct min-size='1000'/></file>", 1000, 4096},
      {"<file><direct min-size='0'/></file>", 188, 4096},
      {"<file><direct min-size='-5'/></file>", 188, 4096},
      {"<file><direct read='no' min-size='0'/></file>", 100000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.config) + " " + std::to_string(c.size));
    const std::string content = bytes(c.size);
    const std::string path = dir.write("a.ts", content);
    auto input = make(c.config);
    ASSERT_TRUE(input->open(item(path, 8000000)));
    EXPECT_EQ(input->get_alignment(), c.alignment);
    EXPECT_TRUE(read_all(*input) == content);
  }
}

TEST_F(FileInputTest, DirectSeekStartsAtThePageAndSkipsToTheTarget) {
  const std::string content = bytes(1000000);
  const std::string path = dir.write("a.ts", content);
  auto input = make();
  ASSERT_EQ(input->get_alignment(), 4096u);
  ASSERT_TRUE(input->open(item(path, 8000000)));
  double npt = 0.1;
  std::uint64_t offset = 0;
  ASSERT_TRUE(input->seek(npt, offset));
  // The estimate 100000 lies inside a packet; the seek goes back to 99828.
  EXPECT_EQ(offset, 99828u);
  // The read starts at 98304 and fills the buffer, dropping the 1524 bytes
  // before the target.
  const std::string first = read_once(*input);
  EXPECT_EQ(buffer.position, 99828u);
  EXPECT_EQ(first.size(), buffer.capacity - 1524);
  EXPECT_TRUE(first == content.substr(99828, first.size()));
}

TEST_F(FileInputTest, SeeksWithoutIndexAreEstimatedFromTheRate) {
  struct Case {
    int rate;
    double npt;
    std::uint64_t file_size;
    std::uint64_t offset;
    double npt_after;
    bool constrained;
  } cases[] = {
      {0, 5.0, 1000000, 0, 5.0, false},
      {8000000, 10.0, 20000000, 9999908, 10.0, false},
      {4000000, 20.0, 5000000, 4999860, 10.0, true},
  };
  for (const auto& c : cases) {
    const std::string path = dir / "sparse.ts";
    std::ofstream(path, std::ios::trunc).close();
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.file_size)), 0);
    TestSupport::LogCapture log;
    auto input = make();
    ASSERT_TRUE(input->open(item(path, c.rate)));
    double npt = c.npt;
    std::uint64_t offset = 1;
    EXPECT_TRUE(input->seek(npt, offset));
    EXPECT_EQ(offset, c.offset) << c.rate;
    EXPECT_DOUBLE_EQ(npt, c.npt_after) << c.rate;
    EXPECT_EQ(log.contains("Seeking beyond end - constrained to 5000000", 1), c.constrained) << c.rate;
  }
}

// `count` transport-stream packets (sync byte, then noise) after `lead`
// bytes that are not packets, and `tail` bytes of one more packet.
std::string packets(std::size_t count, std::size_t lead = 0, std::size_t tail = 0) {
  std::string text = bytes(lead + (count + 1) * 188).substr(0, lead + count * 188 + tail);
  for (std::size_t at = lead; at < text.size(); at += 188) text[at] = 0x47;
  return text;
}

TEST_F(FileInputTest, EstimatedSeeksLandOnAPacketStart) {
  // 100 packets a second: an estimate of 100.5 packets.
  constexpr int rate = 188 * 8 * 100;
  struct Case {
    const char* what;
    std::string content;
    double npt;
    std::uint64_t offset;
  } cases[] = {
      {"inside a packet", packets(200), 1.005, 18800},
      {"on a packet", packets(200), 1.0, 18800},
      {"file not starting on a sync byte", packets(200, 100), 1.005, 18900},
      {"beyond the end", packets(50), 10.0, 9400},
      {"beyond the end of a file ending inside a packet", packets(50, 0, 100), 10.0, 9400},
      {"no packets at all", bytes(20000), 1.005, 18800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.write("a.ts", c.content);
    auto input = make();
    ASSERT_TRUE(input->open(item(path, rate)));
    double npt = c.npt;
    std::uint64_t offset = 0;
    ASSERT_TRUE(input->seek(npt, offset));
    EXPECT_EQ(offset, c.offset);
    buffer.reset();
    const std::string first = read_once(*input);
    EXPECT_EQ(buffer.position, c.offset);
    EXPECT_TRUE(first == c.content.substr(c.offset));
  }
}

TEST_F(FileInputTest, AMissingFileDoesNotOpen) {
  TestSupport::LogCapture log;
  auto input = make();
  EXPECT_FALSE(input->open(item(dir / "none.ts", 1000)));
  EXPECT_TRUE(log.contains("Can't open " + dir / "none.ts", 1));
  EXPECT_EQ(read_once(*input), "");
}

TEST_F(FileInputTest, AGrowingFileIsReadToItsCurrentEndEachTime) {
  const std::string content = bytes(10000);
  const std::string path = dir.write("a.ts", content.substr(0, 5000));
  auto input = make();
  ASSERT_TRUE(input->open(item(path, 1000000)));
  EXPECT_TRUE(read_once(*input) == content.substr(0, 5000));
  EXPECT_EQ(read_once(*input), "");
  EXPECT_TRUE(buffer.full);  // the end of the data sends what is there

  std::ofstream(path, std::ios::app | std::ios::binary) << content.substr(5000);
  buffer.reset();
  EXPECT_TRUE(read_once(*input) == content.substr(5000));
  EXPECT_EQ(buffer.position, 5000u);
  EXPECT_EQ(read_once(*input), "");
}

// A stream moves on to the next item in the same visit when a read met the
// end of the data; a read that only filled its buffer did not. Direct reads
// ask for no more than the file holds, which may be whole sectors of it.
TEST_F(FileInputTest, AReadTellsWhetherItMetTheEndOfTheData) {
  for (const std::size_t size : {200000u, 131072u + 4096u}) {  // more than one buffer
    SCOPED_TRACE(size);
    const std::string content = bytes(size);
    const std::string path = dir.write("a.ts", content);
    auto input = make();
    ASSERT_TRUE(input->open(item(path, 1000000)));
    buffer.reset();
    EXPECT_FALSE(input->at_end());
    EXPECT_EQ(read_once(*input).size(), buffer.capacity);
    EXPECT_FALSE(input->at_end());
    buffer.reset();
    EXPECT_TRUE(read_once(*input) == content.substr(buffer.capacity));
    EXPECT_TRUE(input->at_end());
    double npt = 0;
    std::uint64_t offset = 0;
    ASSERT_TRUE(input->seek(npt, offset));
    EXPECT_FALSE(input->at_end());
  }
}

// What a SpliceScan finds in these bytes.
Splice scan_of(const std::string& data) {
  SpliceScan scan;
  scan.add(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  Splice splice;
  EXPECT_TRUE(scan.result(splice));
  return splice;
}

void expect_same(const Splice& got, const Splice& want) {
  EXPECT_EQ(got.pcr, want.pcr);
  EXPECT_EQ(got.pcr_at, want.pcr_at);
  ASSERT_EQ(got.count, want.count);
  ASSERT_GT(got.count, 0u);
  for (std::size_t i = 0; i < got.count; ++i) {
    EXPECT_EQ(got.streams[i].pid, want.streams[i].pid) << i;
    EXPECT_EQ(got.streams[i].kind, want.streams[i].kind) << i;
    EXPECT_EQ(got.streams[i].earliest_pts, want.streams[i].earliest_pts) << i;
    EXPECT_EQ(got.streams[i].first_dts, want.streams[i].first_dts) << i;
    EXPECT_EQ(got.streams[i].frame, want.streams[i].frame) << i;
  }
}

class FileInputLookahead : public FileInputTest, public ::testing::WithParamInterface<bool> {};

// The look-ahead scans the bytes the reads add to the buffers and no others:
// not those before a seek's target that a direct read takes with its page,
// and a packet split between two buffers whole. Its record is the one a
// scan of the file from the target finds, though the file's name is gone
// meanwhile: it reads what the input opened, as the input does. Told to
// answer, it answers from what it has read; an answer, a seek and an open
// end it.
TEST_P(FileInputLookahead, ScansExactlyTheBytesItsReadsAdd) {
  const std::string sample = TestSupport::read_file(TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2));
  ASSERT_FALSE(sample.empty());
  const std::string path = dir.write("a.ts", sample);
  auto input = make(GetParam() ? "<file/>" : "<file><direct read='no'/></file>");
  ASSERT_TRUE(input->open(item(path, TestSupport::sample_mux_rate)));
  Splice splice;
  const auto seek_to = [&](double npt) {
    std::uint64_t offset = 0;
    EXPECT_TRUE(input->seek(npt, offset));
    buffer.reset();
    return offset;
  };

  // The scan's window spans more than a buffer, which is no whole number of
  // packets.
  const std::uint64_t target = seek_to(0.7);
  ASSERT_NE(target % 4096, 0u);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  input->scan_splice();
  std::string added;
  Input::Lookahead answer = Input::Lookahead::READING;
  int reads = 0;
  for (; answer == Input::Lookahead::READING && reads < 100; ++reads) {
    if (buffer.full) buffer.reset();
    added += read_once(*input);
    answer = input->find_splice(splice, false);
  }
  ASSERT_EQ(answer, Input::Lookahead::FOUND);
  EXPECT_GE(reads, 2);
  EXPECT_TRUE(added == sample.substr(target, added.size()));
  expect_same(splice, scan_of(sample.substr(target)));
  EXPECT_EQ(input->find_splice(splice, true), Input::Lookahead::NONE);
  // A seek finds its packet by the name.
  dir.write("a.ts", sample);

  const std::uint64_t early = seek_to(0.2);
  input->scan_splice();
  const std::string one = read_once(*input);
  EXPECT_EQ(input->find_splice(splice, false), Input::Lookahead::READING);
  ASSERT_EQ(input->find_splice(splice, true), Input::Lookahead::FOUND);
  EXPECT_TRUE(one == sample.substr(early, one.size()));
  expect_same(splice, scan_of(one));

  const std::pair<const char*, std::function<void()>> ends[] = {
      {"seek", [&] { seek_to(1.5); }},
      {"open", [&] { ASSERT_TRUE(input->open(item(path, TestSupport::sample_mux_rate))); }},
  };
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    input->scan_splice();
    read_once(*input);
    end();
    EXPECT_EQ(input->find_splice(splice, true), Input::Lookahead::NONE);
  }
}

INSTANTIATE_TEST_SUITE_P(DirectAndBuffered, FileInputLookahead, ::testing::Bool());

// An index with a NEW-NPT block every second, 376000 bytes apart.
std::vector<Block> steady_index(int seconds, int intra_every) {
  std::vector<Block> blocks;
  for (int s = 0; s <= seconds; ++s)
    blocks.push_back(make_block(0, s * 376000ull, s, NEW_NPT | (s % intra_every == 0 ? INTRA : 0)));
  return blocks;
}

TEST_F(FileInputTest, IndexRatesAndAccessPointsFollowTheReading) {
  const std::string path = dir.write("a.ts", bytes(10 * 376000));
  dir.write("a.ts.hvi2", build_index(256, steady_index(10, 5)));
  TestSupport::LogCapture log;
  auto input = make();
  ASSERT_TRUE(input->open(item(path, 1000)));
  EXPECT_TRUE(log.contains("Index gives rate of 3008000 bits/sec", 3));
  EXPECT_EQ(input->get_rate(), 3008000);
  EXPECT_EQ(read_all(*input).size(), 10 * 376000u);

  const auto entries = drain_rates();
  ASSERT_EQ(entries.size(), 11u);
  for (std::size_t i = 1; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].rate, 3008000u);
    EXPECT_EQ(entries[i].position, (i - 1) * 376000);
    EXPECT_EQ(entries[i].npt, static_cast<double>(i));
  }
  std::vector<std::uint64_t> points;
  for (; const AccessPoint* p = access_points.front(); access_points.pop()) {
    EXPECT_EQ(p->position, p->offset);
    points.push_back(p->offset);
  }
  EXPECT_EQ(points, (std::vector<std::uint64_t>{0, 5 * 376000, 10 * 376000}));
}

TEST_F(FileInputTest, AnNptJumpQueuesTheInputsRate) {
  auto blocks = steady_index(4, 100);
  blocks[3].npt = 4;  // two seconds after the block before
  blocks[4].npt = 5;
  const std::string path = dir.write("a.ts", bytes(4 * 376000));
  dir.write("a.ts.hvi2", build_index(256, blocks));
  TestSupport::LogCapture log;
  auto input = make();
  ASSERT_TRUE(input->open(item(path, 1000)));
  read_all(*input);
  EXPECT_EQ(log.count("Index NPT discontinuity in " + path + ".hvi2 at 2", 3), 1);
  const auto entries = drain_rates();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[3].rate, 2406400u);  // the index rate: 1504000 bytes in 5 s
  EXPECT_EQ(entries[4].rate, 3008000u);

  // The next pass of a loop meets it again, and paces it alike, but the
  // index is as it was: it was said.
  buffer.reset();
  position = 0;
  auto again = make();
  ASSERT_TRUE(again->open(item(path, 1000)));
  read_all(*again);
  const auto paced_again = drain_rates();
  ASSERT_EQ(paced_again.size(), 5u);
  EXPECT_EQ(paced_again[3].rate, 2406400u);
  EXPECT_EQ(log.count("Index NPT discontinuity in " + path + ".hvi2 at 2", 3), 1);
}

// The bytes after the last timing point have no rate of their own: they go
// at the highest rate the index showed, not at the rate of the stretch
// before them, which may be any.
TEST_F(FileInputTest, TheBytesAfterTheLastTimingPointGoAtTheFilesHighestRate) {
  // Stretches of 1 s at 1, 4 and 2 Mbit/s, then 50000 bytes without a timing point.
  const std::vector<Block> blocks = {make_block(0, 0, 0, NEW_NPT), make_block(0, 125000, 1, NEW_NPT),
                                     make_block(0, 625000, 2, NEW_NPT), make_block(0, 875000, 3, NEW_NPT)};
  const std::string path = dir.write("a.ts", bytes(925000));
  dir.write("a.ts.hvi2", build_index(256, blocks));
  auto input = make();
  ASSERT_TRUE(input->open(item(path, 1000)));
  EXPECT_EQ(read_all(*input).size(), 925000u);
  const auto entries = drain_rates();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[3].position, 625000u);
  EXPECT_EQ(entries[3].rate, 2000000u);
  EXPECT_EQ(entries[4].position, 875000u);
  EXPECT_EQ(entries[4].rate, 4000000u);
  EXPECT_EQ(entries[4].npt, -1.0);
}

// The index's NPT 0 is the file's first PCR, which packets of tables
// precede: the first stretch's rate is measured from that PCR, as an index
// of the PCRs that leaves out the first gives it, and the bytes before it
// go at that rate too.
TEST_F(FileInputTest, AFileReadFromItsStartIsTimedFromItsFirstPcr) {
  std::string file;
  for (int k = 0; k < 60; ++k) {
    std::string packet(188, '\xFF');
    packet[0] = '\x47';
    packet[3] = '\x10';  // payload only
    if (k % 28 == 3) {
      packet[3] = '\x30';  // an adaptation field with a PCR
      packet[4] = 7;
      packet[5] = '\x10';
    }
    file += packet;
  }
  const std::string path = dir.write("a.ts", file);
  struct Case {
    const char* what;
    std::vector<Block> blocks;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> entries;  // position, rate; 0 for the item's
  } cases[] = {
      {"no timing point at the first PCR",
       {make_block(0, 5828, 0.08, NEW_NPT), make_block(0, 11092, 0.16, NEW_NPT)},
       {{0, 526400}, {5828, 526400}}},
      {"a timing point at the first PCR",
       {make_block(0, 564, 0, NEW_NPT), make_block(0, 5828, 0.08, NEW_NPT), make_block(0, 11092, 0.16, NEW_NPT)},
       {{0, 0}, {564, 526400}, {5828, 526400}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("a.ts.hvi2", build_index(256, c.blocks));
    auto input = make();
    ASSERT_TRUE(input->open(item(path, 1000)));
    buffer.reset();
    position = 0;
    EXPECT_EQ(read_all(*input), file);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> entries;
    for (const RateEntry& e : drain_rates())
      entries.emplace_back(e.position, e.rate == static_cast<std::uint32_t>(input->get_rate()) ? 0 : e.rate);
    entries.resize(std::min(entries.size(), c.entries.size()));
    EXPECT_EQ(entries, c.entries);
  }
}

// A clip at a constant rate with a PCR every `interval` seconds, tables
// before its first and a part of an interval after its last, indexed by its
// PCRs as tsindexer -S does: every PCR after the first a timing point at its
// packet, its NPT cut to whole milliseconds.
struct TimedClip {
  std::string bytes;
  std::vector<Block> index;
  std::vector<std::pair<std::uint64_t, double>> pcrs;  // offset, seconds
};

TimedClip timed_clip(double seconds, int rate, double interval, double first_pcr) {
  constexpr std::size_t lead = 3, tail = 5;  // packets
  const double packet_time = 188 * 8.0 / rate;
  const auto pcr_every = static_cast<std::size_t>(interval / packet_time);
  const auto count = static_cast<std::size_t>(seconds / packet_time);
  TimedClip clip;
  for (std::size_t k = 0; k < lead + count + tail; ++k) {
    std::string packet(188, '\0');
    packet[0] = '\x47';
    packet[1] = '\x01';
    packet[3] = '\x10';  // payload only
    if (k >= lead && k < lead + count && (k - lead) % pcr_every == 0) {
      const double t = first_pcr + static_cast<double>(k - lead) * packet_time;
      const auto ticks = static_cast<std::uint64_t>(std::llround(t * 27e6));
      const std::uint64_t base = ticks / 300, extension = ticks % 300;
      packet.replace(3, 185, 185, '\xFF');
      packet[3] = '\x20';  // an adaptation field only, with the PCR
      packet[4] = static_cast<char>(183);
      packet[5] = '\x10';
      packet[6] = static_cast<char>(base >> 25);
      packet[7] = static_cast<char>(base >> 17);
      packet[8] = static_cast<char>(base >> 9);
      packet[9] = static_cast<char>(base >> 1);
      packet[10] = static_cast<char>((base & 1) << 7 | 0x7E | extension >> 8);
      packet[11] = static_cast<char>(extension);
      const std::uint64_t offset = clip.bytes.size();
      const double read_back = static_cast<double>(ticks) / 27e6;
      if (!clip.pcrs.empty())
        clip.index.push_back(make_block(0, offset, read_back - clip.pcrs.front().second, NEW_NPT));
      clip.pcrs.emplace_back(offset, read_back);
    }
    clip.bytes += packet;
  }
  return clip;
}

// When the rate entries have each byte due, in seconds from the first
// entry's position on.
class EntryDueTimes {
public:
  explicit EntryDueTimes(std::vector<RateEntry> entries) : entries_(std::move(entries)) {
    for (std::size_t i = 0; i + 1 < entries_.size(); ++i)
      starts.push_back(starts.back() + bytes_time(entries_[i + 1].position - entries_[i].position, i));
  }
  double at(std::uint64_t offset) const {
    const auto after = std::upper_bound(entries_.begin(), entries_.end(), offset,
                                        [](std::uint64_t o, const RateEntry& e) { return o < e.position; });
    if (after == entries_.begin()) return 0;
    const auto i = static_cast<std::size_t>(after - entries_.begin()) - 1;
    return starts[i] + bytes_time(offset - entries_[i].position, i);
  }

private:
  double bytes_time(std::uint64_t bytes, std::size_t i) const {
    return static_cast<double>(bytes) * 8.0 / entries_[i].rate;
  }
  std::vector<RateEntry> entries_;
  std::vector<double> starts{0.0};  // of each entry
};

// The index's NPTs are cut to whole milliseconds; paced by them alone, each
// pass of a clip would end up to a millisecond before its last PCR is due,
// and a looped clip's clock would gain that much at every loop. Paced by
// the PCRs at the timing points, a pass takes what its PCRs span, plus the
// bytes after its last PCR at its rate, whatever its length and whatever
// its whole bits per second round away; no timing point is due more than a
// millisecond off its PCR.
TEST_F(FileInputTest, APassTakesWhatItsPcrsSpanWhateverTheIndexCutsAway) {
  const struct Case {
    double seconds;
    int rate;
    double interval;
    double first_pcr;
  } cases[] = {
      {0.5, 3000000, 0.02, 0.7015},  {2, 3000000, 0.02, 1.4},     {6, 3000000, 0.02, 0.7015333},
      {6, 2500000, 0.037, 10.00099}, {6, 1000003, 0.04, 95443.5}, {60, 500000, 0.1, 3.2},
      {600, 64000, 0.04, 0.0123456}, {20, 7999999, 0.0301, 0.9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + " s at " + std::to_string(c.rate) + " bit/s, a PCR every " +
                 std::to_string(c.interval) + " s from " + std::to_string(c.first_pcr));
    const TimedClip clip = timed_clip(c.seconds, c.rate, c.interval, c.first_pcr);
    const std::string path = dir.write("a.ts", clip.bytes);
    dir.write("a.ts.hvi2", build_index(256, clip.index));
    auto input = make();
    ASSERT_TRUE(input->open(item(path)));
    buffer.reset();
    position = 0;
    std::vector<RateEntry> entries;
    std::uint64_t read = 0;
    for (int i = 0; i < 100000; ++i) {
      if (buffer.full) buffer.reset();
      const std::string added = read_once(*input);
      read += added.size();
      for (const RateEntry& e : drain_rates()) entries.push_back(e);
      if (added.empty()) break;
    }
    ASSERT_EQ(read, clip.bytes.size());
    ASSERT_FALSE(entries.empty());
    ASSERT_EQ(entries.front().position, 0u);

    const EntryDueTimes due(entries);
    const auto& [first_offset, first_pcr] = clip.pcrs.front();
    const double start = due.at(first_offset);
    double worst = 0;
    for (const auto& [offset, pcr] : clip.pcrs)
      worst = std::max(worst, std::abs(due.at(offset) - start - (pcr - first_pcr)));
    EXPECT_LE(worst, 0.001);
    const auto& [last_offset, last_pcr] = clip.pcrs.back();
    const double span = last_pcr - first_pcr;
    EXPECT_NEAR(due.at(last_offset) - start, span, 2e-6);
    const double rest = static_cast<double>(clip.bytes.size() - last_offset + first_offset) * 8.0 / c.rate;
    EXPECT_NEAR(due.at(clip.bytes.size()), span + rest, 2e-6);
  }
}

TEST_F(FileInputTest, IndexSeeksGoToTheAccessPointTheIndexGivesAndResetTheQueueing) {
  const std::string content = bytes(30 * 376000);
  const std::string path = dir.write("a.ts", content);
  dir.write("a.ts.hvi2", build_index(256, steady_index(30, 10)));
  struct Case {
    const char* xml;
    double npt;
    double npt_found;
  } cases[] = {
      {"<file/>", 15.5, 20},                            // the first access point not before 15.5
      {"<file><iframe align='no'/></file>", 15.5, 15},  // the timing point at or before it
      {"<file/>", 20, 20},
  };
  for (const auto& c : cases) {
    auto input = make(c.xml);
    ASSERT_TRUE(input->open(item(path, 1000)));
    double npt = c.npt;
    std::uint64_t offset = 0;
    ASSERT_TRUE(input->seek(npt, offset)) << c.xml;
    EXPECT_EQ(npt, c.npt_found) << c.xml << " " << c.npt;
    const std::uint64_t expected = static_cast<std::uint64_t>(c.npt_found) * 376000;
    EXPECT_EQ(offset, expected);

    buffer.reset();
    drain_rates();
    position = 0;
    const std::string first = read_once(*input);
    EXPECT_EQ(buffer.position, expected);
    EXPECT_TRUE(first == content.substr(expected, first.size()));
    // Queueing picks up at the block found: the next second's rate is
    // measured from there.
    read_all(*input);
    const auto entries = drain_rates();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[1].position, 0u);
    EXPECT_EQ(entries[1].rate, 3008000u);
    EXPECT_EQ(entries[1].npt, c.npt_found + 1);
  }
}

// A seek whose index cannot place it (here an index whose access point's run
// goes back behind the timing point before it, where the lookup gives up)
// starts from an estimate, inside a group of pictures: one line says so,
// with the file, its index and the NPT. Without an index an estimate is
// the rule, said at Detail level only.
TEST_F(FileInputTest, ASeekTheIndexCannotPlaceSaysSoOnce) {
  const std::string path = dir.write("a.ts", packets(50));
  Block run = make_block(0, 1000, 3, NEW_NPT);
  run.count = 1;
  const std::vector<Block> blocks = {make_block(0, 0, 5, NEW_NPT), run, make_block(0, 2000, 8, NEW_NPT),
                                     make_block(0, 9000, 10, NEW_NPT)};
  struct Case {
    const char* what;
    std::string index;  // "" none
    std::string error;  // the one Error line, "" none
  } cases[] = {
      {"an index that gives up", build_index(256, blocks),
       "Seek to 0.5 in " + path + ": index " + path + ".hvi2 gave no offset - estimating offset at 450"},
      {"no index", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink((path + ".hvi2").c_str());
    if (!c.index.empty()) dir.write("a.ts.hvi2", c.index);
    auto input = make();
    ASSERT_TRUE(input->open(item(path, 7200)));
    TestSupport::LogCapture log;
    double npt = 0.5;
    std::uint64_t offset = 0;
    ASSERT_TRUE(input->seek(npt, offset));
    EXPECT_EQ(offset, 376u);  // the packet the estimate falls in
    std::vector<std::string> errors = log.texts(1, "Seek to ");
    EXPECT_EQ(errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    EXPECT_EQ(log.contains("Estimating offset at 450", 3), c.error.empty());
  }
}

// A timing point every 188 bytes and 10 ms, and a single access point far
// on: a seek aligns to it only when it lies within the index reader's scan
// limit; otherwise the seek keeps the packet the index gives for its NPT,
// and queueing goes on from there.
TEST_F(FileInputTest, AnAccessPointBeyondTheScanLimitLeavesTheSeekUnaligned) {
  const int blocks = 2000 + static_cast<int>(Index2::Reader::SCAN_LIMIT) + 100;
  const int intra_at = 2000 + static_cast<int>(Index2::Reader::SCAN_LIMIT) + 10;
  std::vector<Block> index;
  for (int k = 0; k < blocks; ++k)
    index.push_back(make_block(0, k * 188ull, k / 100.0, NEW_NPT | (k == intra_at ? INTRA : 0)));
  const std::string content = bytes(blocks * 188ull);
  const std::string path = dir.write("a.ts", content);
  dir.write("a.ts.hvi2", build_index(256, index));
  struct Case {
    double npt;
    int block_found;
  } cases[] = {
      {20.0, 2000},      // the access point lies just past the limit
      {80.0, intra_at},  // within it
  };
  TestSupport::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.npt);
    auto input = make();
    ASSERT_TRUE(input->open(item(path, 1000)));
    log.clear();
    double npt = c.npt;
    std::uint64_t offset = 0;
    ASSERT_TRUE(input->seek(npt, offset));
    EXPECT_DOUBLE_EQ(npt, c.block_found / 100.0);
    EXPECT_EQ(offset, c.block_found * 188ull);
    EXPECT_EQ(log.contains("No access point within", 3), c.block_found != intra_at);

    buffer.reset();
    drain_rates();
    position = 0;
    const std::string first = read_once(*input);
    EXPECT_EQ(buffer.position, offset);
    EXPECT_TRUE(first == content.substr(offset, first.size()));
    const auto entries = drain_rates();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[1].position, 0u);
    EXPECT_EQ(entries[1].rate, 150400u);  // 188 bytes in 10 ms
    EXPECT_NEAR(entries[1].npt, c.block_found / 100.0 + 0.01, 1e-9);
  }
}

TEST_F(FileInputTest, EarlyEndsComeFromTheIndexAndCanBeCancelled) {
  const std::string content = bytes(30 * 376000);
  const std::string path = dir.write("a.ts", content);
  dir.write("a.ts.hvi2", build_index(256, steady_index(30, 1)));

  auto none = make();
  ASSERT_TRUE(none->open(item(path, 1000, 0, -1)));
  EXPECT_EQ(read_all(*none).size(), content.size());

  for (const char* xml : {"<file/>", "<file><direct read='no'/></file>"}) {
    TestSupport::LogCapture log;
    auto input = make(xml);
    ASSERT_TRUE(input->open(item(path, 1000, 0, 20)));
    EXPECT_TRUE(log.contains("Early end of 20 set at offset 7520000", 3));
    buffer.reset();
    EXPECT_TRUE(read_all(*input) == content.substr(0, 7520000)) << xml;

    double npt = 0;
    EXPECT_TRUE(input->set_end(npt));
    EXPECT_TRUE(log.contains("Early end cancelled", 3));
    buffer.reset();
    EXPECT_TRUE(read_all(*input) == content.substr(7520000)) << xml;
  }
}

// The stream's end moves the early end inside the item's own end, never
// past it: a later end, or none, stops at the item's end, with an index
// and without.
TEST_F(FileInputTest, TheItemsOwnEndHoldsUnderTheStreamsEnd) {
  constexpr std::uint64_t second = 188 * 100;
  const std::string content = packets(1000);  // 10 s
  std::vector<Block> blocks;
  for (std::uint64_t s = 0; s <= 10; ++s)
    blocks.push_back(make_block(0, s * second, static_cast<double>(s), NEW_NPT | INTRA));
  for (const bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "indexed" : "without an index");
    TestSupport::TempDir own;
    const std::string path = own.write("a.ts", content);
    if (indexed) own.write("a.ts.hvi2", build_index(256, blocks));
    auto input = make();
    ASSERT_TRUE(input->open(item(path, static_cast<int>(second * 8), 6)));
    EXPECT_EQ(input->get_end_offset(), 6 * second);
    const struct {
      double end;
      std::uint64_t offset;
    } steps[] = {{8, 6 * second}, {4, 4 * second}, {0, 6 * second}, {4, 4 * second}, {-1, 6 * second}};
    for (const auto& step : steps) {
      double npt = step.end;
      EXPECT_TRUE(input->set_end(npt)) << step.end;
      EXPECT_EQ(input->get_end_offset(), step.offset) << step.end;
    }
    buffer.reset();
    EXPECT_TRUE(read_all(*input) == content.substr(0, 6 * second));
  }
}

TEST_F(FileInputTest, ADirectReadCutAtAnEarlyEndKeepsOnlyTheBytesBeforeIt) {
  const std::string content = bytes(10000);
  const std::string path = dir.write("a.ts", content);
  dir.write("a.ts.hvi2",
            build_index(256, {make_block(0, 0, 0, NEW_NPT | INTRA), make_block(0, 1000, 1, NEW_NPT | INTRA),
                              make_block(0, 10000, 10, NEW_NPT)}));
  auto input = make();
  ASSERT_TRUE(input->open(item(path, 1000)));
  double npt = 1;
  ASSERT_TRUE(input->set_end(npt));
  EXPECT_TRUE(read_once(*input) == content.substr(0, 1000));
  EXPECT_TRUE(buffer.full);
  EXPECT_EQ(buffer.fill, 1024u);  // asked for whole sectors
  buffer.reset();
  EXPECT_EQ(read_once(*input), "");
}

// Without an index, or when its lookup fails, an end is placed by the rate
// as a seek is: on a packet start, no further than the file, and where a
// seek to the same NPT starts, so that a range ended there and the one
// that seeks on from there join. Without a rate there is nothing to place
// it by.
TEST_F(FileInputTest, EarlyEndsWithoutAnIndexAreEstimatedFromTheRate) {
  constexpr int rate = 188 * 8 * 100;  // 100 packets a second
  struct Case {
    const char* what;
    std::string content;
    int rate;
    const char* index;  // written beside the file when not null
    double end;
    bool placed;
    std::uint64_t offset;  // where reading stops
  } cases[] = {
      {"inside a packet", packets(300), rate, nullptr, 1.005, true, 18800},
      {"on a packet", packets(300), rate, nullptr, 2.0, true, 37600},
      {"file not starting on a sync byte", packets(300, 100), rate, nullptr, 1.005, true, 18900},
      {"beyond the file", packets(50, 0, 100), rate, nullptr, 10.0, true, 9400},
      {"index without blocks", packets(300), rate, "header", 1.005, true, 18800},
      {"no rate", packets(300), 0, nullptr, 1.0, false, 300 * 188},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::TempDir own;
    const std::string path = own.write("a.ts", c.content);
    if (c.index) own.write("a.ts.hvi2", build_index(256, {}));
    // Set on a running input, and from the item when it opens.
    for (const bool from_item : {false, true}) {
      SCOPED_TRACE(from_item ? "from the item" : "set");
      auto input = make();
      ASSERT_TRUE(input->open(item(path, c.rate, from_item ? c.end : 0)));
      if (!from_item) {
        double npt = c.end;
        EXPECT_EQ(input->set_end(npt), c.placed);
        EXPECT_EQ(npt, c.end);
      }
      EXPECT_EQ(input->get_end_offset(), c.placed ? c.offset : 0);
      buffer.reset();
      EXPECT_TRUE(read_all(*input) == c.content.substr(0, c.offset));
      if (!c.placed) continue;
      double npt = c.end;
      std::uint64_t offset = 0;
      ASSERT_TRUE(input->seek(npt, offset));
      EXPECT_EQ(offset, std::min<std::uint64_t>(c.offset, c.content.size()));
    }
  }
}

TEST_F(FileInputTest, TheIndexCursorWalksBothWaysAcrossStretches) {
  std::vector<Block> blocks;
  for (int i = 0; i < 10; ++i) blocks.push_back(make_block(0, i * 188ull, i, NEW_NPT));
  const std::string path = dir.write("a.ts", bytes(2000));
  const std::string index = build_index(256, blocks);
  ASSERT_EQ(index.size(), 2816u);
  dir.write("a.ts.hvi2", index);
  // 512-byte stretches hold two blocks each.
  auto input = make("<file><direct read='no'/><index><buffer size='512'/></index></file>");
  ASSERT_TRUE(input->open(item(path, 1000)));

  Block block;
  std::vector<double> forwards, backwards;
  while (input->read_index_block(block, false)) forwards.push_back(block.npt);
  TestSupport::LogCapture log;
  while (input->read_index_block(block, true)) backwards.push_back(block.npt);
  EXPECT_EQ(forwards, (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(backwards, (std::vector<double>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
  EXPECT_TRUE(log.contains("Reached end stop in rewind", 3));
  // The mask passes over blocks without the flags asked for.
  EXPECT_FALSE(input->read_index_block(block, false, INTRA));
}

TEST_F(FileInputTest, ACorruptBlockCostsTheRestOfItsStretchOnly) {
  std::vector<Block> blocks;
  for (int i = 0; i < 8; ++i) blocks.push_back(make_block(0, i * 188ull, i, NEW_NPT));
  std::string index = build_index(256, blocks);
  // The block at 768 (second of the stretch at 512) claims more inline bytes than a
  // block holds.
  index[3 * 256 + 32] = '\x7f';
  const std::string path = dir.write("a.ts", bytes(2000));
  dir.write("a.ts.hvi2", index);
  TestSupport::LogCapture log;
  auto input = make("<file><direct read='no'/><index><buffer size='512'/></index></file>");
  ASSERT_TRUE(input->open(item(path, 1000)));
  Block block;
  std::vector<double> seen;
  while (input->read_index_block(block, false)) seen.push_back(block.npt);
  EXPECT_EQ(seen, (std::vector<double>{0, 1, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(log.contains("Failed to read block at 512+256 in buffer of " + path + ".hvi2: ", 1));
}

TEST_F(FileInputTest, AnIndexClaimingHugeBlocksIsNotUsed) {
  // A header whose block size would have the input hold gigabytes of index
  // buffer: the file plays as if it had no index.
  std::string index = build_index(256, {});
  index[12] = '\xf0';
  const std::string content = bytes(5000);
  const std::string path = dir.write("a.ts", content);
  dir.write("a.ts.hvi2", index);
  TestSupport::LogCapture log;
  auto input = make();
  ASSERT_TRUE(input->open(item(path, 1000)));
  EXPECT_FALSE(log.contains("Got index file", 3));
  EXPECT_TRUE(log.contains("Index file " + path + ".hvi2 has blocks of 4026532096 bytes - ignored", 1));
  EXPECT_TRUE(read_all(*input) == content);
  const auto entries = drain_rates();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().rate, 1000u);
}

TEST_F(FileInputTest, AFullAccessPointQueueLosesEntriesWithAMessage) {
  const std::string path = dir.write("a.ts", bytes(10 * 376000));
  dir.write("a.ts.hvi2", build_index(256, steady_index(10, 1)));
  RingQueue<AccessPoint> small{2};
  TestSupport::LogCapture log;
  auto input = make();
  ASSERT_TRUE(input->open(item(path, 1000)));
  std::uint64_t total = 0;
  for (std::uint64_t n = 1; n;) {
    if (buffer.full) buffer.reset();
    n = input->read(buffer, {}, {}, total, rates, small);
    total += n;
  }
  EXPECT_EQ(small.size(), 2);
  EXPECT_TRUE(log.contains("Access point queue is full!", 1));
}

// ---- trick play ----

constexpr std::uint32_t REF_DATA = Block::FLAG_REF_DATA;
constexpr std::uint32_t PES_START = Block::FLAG_PES_START;
constexpr std::uint16_t VIDEO_PID = 256;
constexpr std::uint64_t PACKET = 188;

// A transport-stream packet on `pid` whose payload begins with its number,
// so that the bytes of a frame tell where they were read.
std::string numbered_packet(std::uint32_t number, std::uint16_t pid = VIDEO_PID) {
  std::string p(PACKET, '\xff');
  p[0] = 0x47;
  p[1] = static_cast<char>(pid >> 8);
  p[2] = static_cast<char>(pid & 0xff);
  p[3] = 0x10;
  for (int i = 0; i < 4; ++i) p[static_cast<std::size_t>(4 + i)] = static_cast<char>(number >> (24 - 8 * i));
  return p;
}

std::string numbered_packets(std::uint32_t first, std::uint32_t count) {
  std::string out;
  for (std::uint32_t n = first; n < first + count; ++n) out += numbered_packet(n);
  return out;
}

std::uint32_t packet_number(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[4]) << 24 | static_cast<std::uint32_t>(p[5]) << 16 |
         static_cast<std::uint32_t>(p[6]) << 8 | p[7];
}

// A one-block access point whose frame is `packets` packets referenced at
// `offset`.
Block access_point(double npt, std::uint64_t offset, std::uint32_t packets) {
  Block b = make_block(0, offset, npt, NEW_NPT | INTRA | REF_DATA);
  b.count = 1;
  b.ref_offset = offset;
  b.ref_length = static_cast<std::uint32_t>(packets * PACKET);
  return b;
}

// A block of a run of `count`.
Block run_block(std::uint16_t count, std::uint16_t index, std::uint32_t flags, std::string data = "") {
  Block b = make_block(0, 0, 0, flags);
  b.count = count;
  b.index = index;
  b.data = std::move(data);
  return b;
}

// The last block of an index: the end of a file of `rate` bits a second.
Block end_block(double npt, int rate) {
  return make_block(0, static_cast<std::uint64_t>(npt * rate / 8), npt, NEW_NPT);
}

class FileInputTrickTest : public FileInputTest {
protected:
  // A file of access points at `npts`, each frame `packets` numbered
  // packets (the frame of the k-th starting with packet k * packets), with
  // an index whose last block gives the file `rate`.
  std::unique_ptr<FileInput> open_frames(const std::vector<double>& npts, std::uint32_t packets = 10,
                                         int rate = 8000000, const std::string& xml = "<file/>") {
    std::vector<Block> blocks;
    for (std::size_t k = 0; k < npts.size(); ++k)
      blocks.push_back(access_point(npts[k], k * packets * PACKET, packets));
    blocks.push_back(end_block(npts.back() + 1, rate));
    const auto total = static_cast<std::uint32_t>(npts.size() * packets);
    return open_index(numbered_packets(0, total), build_index(256, blocks), xml);
  }

  std::unique_ptr<FileInput> open_index(const std::string& ts, const std::string& index,
                                        const std::string& xml = "<file/>") {
    const std::string path = dir.write("t.ts", ts);
    dir.write("t.ts.hvi2", index);
    // The file reaches its index's last block, as the file an index was
    // made of does; past the packets written it is a hole.
    Block last(256);
    std::uint64_t at = 0;
    if (Index2::Reader(path + ".hvi2").read_last_block(last, at) && last.offset > ts.size()) {
      EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(last.offset)), 0);
    }
    auto input = make(xml);
    EXPECT_TRUE(input->open(item(path, 1000000)));
    return input;
  }

  struct Frame {
    std::uint64_t size = 0;
    RateEntry entry;
    std::uint32_t first_packet = 0;  // the number the frame starts with
  };

  // The frame read `t` seconds after the stream entered trick play, into
  // an emptied buffer.
  Frame read_at(FileInput& input, double t, ReadBuffer& into) {
    into.reset();
    drain_rates();
    Torvex::Time::Stamp now = trick_start;
    now += Torvex::Time::Duration(t);
    Frame frame;
    frame.size = input.read(into, now, trick_start, position, rates, access_points);
    position += frame.size;
    EXPECT_EQ(into.length, frame.size);
    if (frame.size == 0) return frame;
    EXPECT_TRUE(into.full);
    const auto entries = drain_rates();
    EXPECT_EQ(entries.size(), 1u);
    if (!entries.empty()) frame.entry = entries.front();
    if (into.segments.get_count() && into.segments[0].length >= 8)
      frame.first_packet = packet_number(into.segments[0].data);
    return frame;
  }
  Frame read_at(FileInput& input, double t) { return read_at(input, t, buffer); }

  Torvex::Time::Stamp trick_start{static_cast<std::time_t>(1700000000)};
};

// A step of trick play: a read at a time into trick play (the NPT of the
// frame it should give, -1 for none), or a new multiple. A frame goes out
// when those before it have, at their rates: when it is read says nothing
// of that, and changes nothing.
struct TrickStep {
  double t;
  double npt;
  int multiple = 0;
};

struct TrickCase {
  const char* name;
  double seek;  // -1: none
  int multiple;
  std::vector<TrickStep> steps;
  int rate = 8000000;  // the file's; the frames are 1880 bytes
};

class TrickFrames : public FileInputTrickTest, public ::testing::WithParamInterface<TrickCase> {};

TEST_P(TrickFrames, AreTheAccessPointsDueAtTheMultiple) {
  const TrickCase& c = GetParam();
  std::vector<double> npts;
  for (int s = 0; s <= 20; ++s) npts.push_back(s);
  auto input = open_frames(npts, 10, c.rate);
  if (c.seek >= 0) {
    double npt = c.seek;
    std::uint64_t offset = 0;
    ASSERT_TRUE(input->seek(npt, offset));
  }
  TestSupport::LogCapture log;
  ASSERT_TRUE(input->start_trick_mode(c.multiple));
  for (const TrickStep& step : c.steps) {
    if (step.multiple) {
      ASSERT_TRUE(input->start_trick_mode(step.multiple));
      continue;
    }
    const Frame frame = read_at(*input, step.t);
    if (step.npt < 0) {
      EXPECT_EQ(frame.size, 0u) << "t " << step.t;
      continue;
    }
    ASSERT_EQ(frame.size, 10 * PACKET) << "t " << step.t;
    EXPECT_EQ(frame.entry.npt, step.npt) << "t " << step.t;
    EXPECT_EQ(frame.entry.position, position - frame.size);
    // The frame is the access point's own packets.
    EXPECT_EQ(frame.first_packet, static_cast<std::uint32_t>(step.npt) * 10) << "t " << step.t;
  }
  if (c.multiple < 0) {
    EXPECT_TRUE(log.contains("Reached end stop in rewind", 3));
  }
}

INSTANTIATE_TEST_SUITE_P(
    FileInput, TrickFrames,
    ::testing::Values(
        // Each frame is spread over the half second until the next is due,
        // whether it is read ahead or late.
        TrickCase{"DoubleSpeed", 10, 2, {{0, 10}, {0, 11}, {0, 12}, {9, 13}, {9, 14}}},
        // At a file rate of 15040 bits a second each frame takes a second:
        // the next is the first access point at or beyond the NPT due then.
        // A target beyond the last access point still gets that one before
        // the end stop.
        TrickCase{"ALongFrameMakesTheNextSkipAhead", 10, 4, {{0, 10}, {0, 14}, {0, 18}, {0, 20}, {0, -1}}, 15040},
        // Backwards from the access point before the cursor.
        TrickCase{"RewindSkipsAheadToo", 11, -4, {{0, 10}, {0, 6}, {0, 2}, {0, 0}, {0, -1}}, 15040},
        // A first frame at NPT 0 sets the base like any other.
        TrickCase{"FromAnAccessPointAtNptZero", -1, 2, {{0, 0}, {0, 1}, {0, 2}}},
        // A new multiple takes a new base from the next frame on, due when
        // the frames before it have gone out. Backwards after forwards, the
        // frame just sent comes first.
        TrickCase{"NewMultiple", 10, 2, {{0, 10}, {0, 11}, {0, 0, 4}, {0, 12}, {0, 13}, {0, 0, -2}, {0, 13}, {0, 12}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct FrameRateCase {
  const char* name;
  std::vector<double> npts;
  int multiple;
  int input_rate;
  std::uint32_t rate;
};

class TrickFrameRate : public FileInputTrickTest, public ::testing::WithParamInterface<FrameRateCase> {};

TEST_P(TrickFrameRate, SpreadsTheFrameOverTheTimeToTheNext) {
  const FrameRateCase& c = GetParam();
  // 37600-byte frames.
  auto input = open_frames(c.npts, 200, c.input_rate);
  if (c.multiple < 0) {
    double end = 100;  // the cursor to the end of the index
    std::uint64_t offset = 0;
    ASSERT_TRUE(input->seek(end, offset));
  }
  ASSERT_TRUE(input->start_trick_mode(c.multiple));
  const Frame frame = read_at(*input, 0);
  ASSERT_EQ(frame.size, 37600u);
  EXPECT_EQ(frame.entry.rate, c.rate);
}

INSTANTIATE_TEST_SUITE_P(FileInput, TrickFrameRate,
                         ::testing::Values(
                             // The next access point is due 0.5 s later: 37600 bytes in 0.5 s.
                             FrameRateCase{"DueInHalfASecond", {0, 1}, 2, 8000000, 601600},
                             FrameRateCase{"Backwards", {0, 1}, -2, 8000000, 601600},
                             FrameRateCase{"NeverAboveTheInputsRate", {0, 1}, 2, 400000, 400000},
                             // 37600 bytes in 0.075 s: a frame sent sooner than it is
                             // spread puts the next out early.
                             FrameRateCase{"NextDueInLessThanATenth", {0, 0.15}, 2, 8000000, 4010666},
                             FrameRateCase{"NoNextAccessPoint", {0}, 2, 8000000, 8000000}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A packet that starts a PES with a PCR and a PTS, both `seconds`.
std::string timed_pes_start(double seconds) {
  std::string p(PACKET, '\0');
  Torvex::Channel::BlockWriter out(p.data(), p.size());
  Torvex::MPEG::TSPacket ts;
  ts.pid = VIDEO_PID;
  ts.payload_unit_start = true;
  ts.pcr = seconds;
  int payload = 170;
  int counter = 3;
  EXPECT_TRUE(Torvex::MPEG::TSWriter(out).write(ts, payload, counter));
  Torvex::MPEG::PESPacket pes;
  pes.pts = seconds;
  EXPECT_TRUE(Torvex::MPEG::PESWriter(out).write(pes, -1));
  return p;
}

// PCR and PTS of such a packet.
std::pair<double, double> clocks_of(const std::uint8_t* packet) {
  Torvex::Channel::BlockReader in(packet, PACKET);
  Torvex::MPEG::TSPacket ts;
  Torvex::MPEG::PESPacket pes;
  int payload = 0;
  EXPECT_TRUE(Torvex::MPEG::TSReader(in).read(ts, payload));
  EXPECT_TRUE(Torvex::MPEG::PESReader(in).read(pes, payload));
  return {ts.pcr, pes.pts};
}

class TrickRun : public FileInputTrickTest, public ::testing::WithParamInterface<std::pair<bool, int>> {};

// Tables inline, stream headers inline, and a 94000-byte reference: the
// inline bytes of the run in one segment, then the reference, forwards and
// backwards, with the stream headers' clocks set to the time into trick
// play when asked.
TEST_P(TrickRun, IsSentInFileOrderWithItsPesStartRetimed) {
  const auto [adjust, multiple] = GetParam();
  const std::string tables = numbered_packet(1, 0) + numbered_packet(2, 4096);
  std::vector<Block> blocks{run_block(3, 0, INTRA, tables), run_block(3, 1, PES_START, timed_pes_start(7)),
                            run_block(3, 2, REF_DATA)};
  blocks[0].npt = blocks[1].npt = blocks[2].npt = 5;
  blocks[2].ref_offset = 188;
  blocks[2].ref_length = 94000;
  blocks.push_back(end_block(6, 8000000));
  auto input = open_index(numbered_packets(0, 600), build_index(512, blocks),
                          adjust ? "<file><index><adjust timing='yes'/></index></file>" : "<file/>");
  if (multiple < 0) {
    double end = 100;
    std::uint64_t offset = 0;
    ASSERT_TRUE(input->seek(end, offset));
  }
  ASSERT_TRUE(input->start_trick_mode(multiple));
  const Frame frame = read_at(*input, 2.5);
  ASSERT_EQ(frame.size, 376u + 188u + 94000u);
  EXPECT_EQ(frame.entry.npt, 5);
  ASSERT_EQ(buffer.segments.get_count(), 2u);
  EXPECT_EQ(buffer.segments[0].length, 376u + 188u);
  EXPECT_EQ(packet_number(buffer.segments[0].data), 1u);
  EXPECT_EQ(buffer.segments[1].length, 94000u);
  EXPECT_EQ(packet_number(buffer.segments[1].data), 1u);
  const std::uint8_t* headers = buffer.segments[0].data + 376;
  const auto [pcr, pts] = clocks_of(headers);
  EXPECT_DOUBLE_EQ(pcr, adjust ? 2.5 : 7);
  EXPECT_DOUBLE_EQ(pts, adjust ? 2.5 : 7);
  // Only the clocks change: the payload stays where it was.
  const std::string original = timed_pes_start(adjust ? 2.5 : 7);
  EXPECT_EQ(std::memcmp(original.data(), headers, PACKET), 0);
}

INSTANTIATE_TEST_SUITE_P(FileInput, TrickRun,
                         ::testing::Values(std::pair{false, 2}, std::pair{true, 2}, std::pair{true, -2}));

TEST_F(FileInputTrickTest, VideoFilteringKeepsTheVideoPacketsUntilItMeetsNoPackets) {
  // PIDs 0, 256, 256, 257, 256; then a range with a broken packet; then one
  // with a foreign PID again.
  std::string ts =
      numbered_packet(0, 0) + numbered_packet(1) + numbered_packet(2) + numbered_packet(3, 257) + numbered_packet(4);
  ts += numbered_packet(5) + std::string(PACKET, 'x');
  ts += numbered_packet(7) + numbered_packet(8, 257);
  std::vector<Block> blocks{access_point(0, 0, 5), access_point(1, 5 * PACKET, 2), access_point(2, 7 * PACKET, 2),
                            end_block(3, 8000000)};
  TestSupport::LogCapture log;
  auto input = open_index(ts, build_index(256, blocks), "<file><index><filter video='yes'/></index></file>");
  ASSERT_TRUE(input->start_trick_mode(1));

  Frame frame = read_at(*input, 0);
  EXPECT_EQ(frame.size, 752u);
  ASSERT_EQ(buffer.segments.get_count(), 2u);
  EXPECT_EQ(buffer.segments[0].length, 564u);
  EXPECT_EQ(packet_number(buffer.segments[0].data), 0u);
  EXPECT_EQ(buffer.segments[1].length, 188u);
  EXPECT_EQ(packet_number(buffer.segments[1].data), 4u);

  frame = read_at(*input, 1);
  EXPECT_EQ(frame.size, 0u);
  EXPECT_TRUE(log.contains("Index video filtering hit non-TS packet - disabling", 1));
  EXPECT_EQ(buffer.length, 0u);

  frame = read_at(*input, 2);
  EXPECT_EQ(frame.size, 376u);  // filtering is off for good
  EXPECT_EQ(frame.first_packet, 7u);
}

// A run cut into blocks of `bs` bytes as the indexer cuts it: each inline
// part (the tables, the stream headers, a changed packet) into the blocks'
// data room, the first block INTRA, the stream headers' first PES_START,
// and the last block referencing the rest of the access point.
std::vector<Block> cut_run(std::uint32_t bs, double npt, const std::vector<std::string>& parts,
                           std::uint64_t ref_offset, std::uint32_t ref_length) {
  const std::size_t room = bs - Block::HEADER_SIZE;
  std::vector<Block> run;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    for (std::size_t at = 0; at < parts[k].size(); at += room) {
      const std::uint32_t flags = at ? 0 : k == 0 ? INTRA : k == 1 ? PES_START : 0;
      run.push_back(make_block(0, ref_offset, npt, flags));
      run.back().data = parts[k].substr(at, room);
    }
  }
  run.back().flags |= REF_DATA;
  run.back().ref_offset = ref_offset;
  run.back().ref_length = ref_length;
  for (std::size_t i = 0; i < run.size(); ++i) {
    run[i].count = static_cast<std::uint16_t>(run.size());
    run[i].index = static_cast<std::uint16_t>(i);
  }
  return run;
}

// The inline bytes of a run go out as one segment whatever the block size
// (an index of 37-byte blocks holds one a block): the frame of the same
// bytes in two segments, which the buffer takes with room to spare.
TEST_F(FileInputTrickTest, InlineBytesOfAnyBlockSizeAreOneSegment) {
  const std::vector<std::string> parts = {numbered_packet(1, 0) + numbered_packet(2, 4096), timed_pes_start(7),
                                          numbered_packet(3)};
  std::string expected;
  for (const std::string& part : parts) expected += part;
  expected += numbered_packets(10, 10);
  for (const std::uint32_t bs : {37u, 64u, 100u, 256u}) {
    SCOPED_TRACE(bs);
    std::vector<Block> blocks = cut_run(bs, 1, parts, 10 * PACKET, 10 * PACKET);
    blocks.push_back(end_block(2, 8000000));
    TestSupport::LogCapture log;
    auto input = open_index(numbered_packets(0, 20), build_index(bs, blocks));
    ASSERT_TRUE(input->start_trick_mode(2));
    const Frame frame = read_at(*input, 0);
    ASSERT_EQ(frame.size, expected.size());
    ASSERT_EQ(buffer.segments.get_count(), 2u);
    std::string got;
    for (std::uint32_t i = 0; i < buffer.segments.get_count(); ++i)
      got.append(reinterpret_cast<const char*>(buffer.segments[i].data), buffer.segments[i].length);
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(log.contains("overflow"));
  }
}

// Video filtering over a range whose packets alternate between video and
// another PID makes a segment of each video packet: more than the stream
// takes of one buffer, so the frame's bytes are moved together, whole.
TEST_F(FileInputTrickTest, AFrameOfMorePiecesThanABufferTakesIsMovedTogether) {
  std::string ts, video;
  for (std::uint32_t n = 0; n < 600; ++n) {
    ts += numbered_packet(n, n % 2 ? 257 : VIDEO_PID);
    if (n % 2 == 0) video += numbered_packet(n);
  }
  auto input = open_index(ts, build_index(256, {access_point(0, 0, 600), end_block(1, 8000000)}),
                          "<file><index><filter video='yes'/></index></file>");
  ASSERT_TRUE(input->start_trick_mode(2));
  const Frame frame = read_at(*input, 0);
  ASSERT_EQ(frame.size, video.size());
  std::uint32_t pieces = 0;
  std::string got;
  for (std::uint32_t i = 0; i < buffer.segments.get_count(); ++i) {
    if (buffer.segments[i].length) ++pieces;
    got.append(reinterpret_cast<const char*>(buffer.segments[i].data), buffer.segments[i].length);
  }
  EXPECT_LE(pieces, ReadBuffer::MAX_PIECES);
  EXPECT_EQ(got, video);
}

// Frames whose run cannot be built whole: nothing of them stays in the
// buffer to be sent, and the reason is logged.
struct BrokenRunCase {
  const char* name;
  std::vector<Block> run;
  std::uint32_t header_flags;
  std::string logged;
};

class BrokenRun : public FileInputTrickTest, public ::testing::WithParamInterface<BrokenRunCase> {};

TEST_P(BrokenRun, LeavesTheBufferAsItWas) {
  const BrokenRunCase& c = GetParam();
  std::vector<Block> blocks = c.run;
  for (auto& b : blocks) b.npt = 1;
  blocks.push_back(end_block(2, 8000000));
  TestSupport::LogCapture log;
  auto input = open_index(numbered_packets(0, 20), build_index(8192, blocks, c.header_flags));
  ASSERT_TRUE(input->start_trick_mode(1));
  ReadBuffer small{8192};
  const Frame frame = read_at(*input, 0, small);
  EXPECT_EQ(frame.size, 0u);
  EXPECT_EQ(small.length, 0u);
  EXPECT_EQ(small.fill, 0u);
  EXPECT_FALSE(small.full);
  EXPECT_EQ(small.segments.get_length(), 0u);
  EXPECT_TRUE(rates.empty());
  if (c.logged.empty())
    EXPECT_FALSE(log.contains("", 1));
  else
    EXPECT_TRUE(log.contains(c.logged, 1)) << c.logged;
}

Block with_ref(Block b, std::uint64_t offset, std::uint32_t length) {
  b.flags |= REF_DATA;
  b.ref_offset = offset;
  b.ref_length = length;
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    FileInput, BrokenRun,
    ::testing::Values(
        // 300 bytes, then exactly the 7892 bytes left after them.
        BrokenRunCase{"InlineAsLargeAsTheSpaceLeft",
                      {run_block(2, 0, INTRA, std::string(300, 'a')), run_block(2, 1, 0, std::string(7892, 'b'))},
                      0,
                      "Trick mode frame buffer overflow - can't add 7892 inline bytes"},
        // Read in whole pages: 8192 bytes.
        BrokenRunCase{"ReferenceLargerThanTheSpaceLeft",
                      {run_block(2, 0, INTRA, std::string(188, 'a')), with_ref(run_block(2, 1, 0), 0, 4136)},
                      0,
                      "Trick mode frame buffer overflow - can't add 8192 external bytes"},
        BrokenRunCase{"MissingFrameFile",
                      {run_block(2, 0, INTRA, std::string(188, 'a')), with_ref(run_block(2, 1, 0), 0, 376)},
                      Index2::Header::FLAG_FRAME_FILE,
                      "Index frame file is not available - can't generate frame"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(FileInputTrickTest, ReferencesInAFrameFileAreReadFromItToItsLastByte) {
  // The frame file holds the frames; the same offsets in the TS file are
  // other packets. With direct reads, the last frame's aligned read runs
  // past the end of the frame file.
  std::vector<Block> blocks{access_point(0, 0, 3), access_point(1, 3 * PACKET, 3), access_point(2, 6 * PACKET, 3),
                            end_block(3, 8000000)};
  dir.write("t.ts.hvf", numbered_packets(1000, 9));
  auto input = open_index(numbered_packets(0, 9), build_index(256, blocks, Index2::Header::FLAG_FRAME_FILE));
  ASSERT_TRUE(input->start_trick_mode(1));
  std::vector<std::uint32_t> firsts;
  for (double t : {0.0, 1.0, 2.0}) {
    const Frame frame = read_at(*input, t);
    EXPECT_EQ(frame.size, 3 * PACKET) << t;
    firsts.push_back(frame.first_packet);
  }
  EXPECT_EQ(firsts, (std::vector<std::uint32_t>{1000, 1003, 1006}));
}

TEST_F(FileInputTrickTest, TrickModeNeedsAnIndexAndStopsBackToTheFile) {
  const std::string path = dir.write("plain.ts", numbered_packets(0, 10));
  auto plain = make();
  ASSERT_TRUE(plain->open(item(path, 1000000)));
  {
    TestSupport::LogCapture log;
    EXPECT_FALSE(plain->start_trick_mode(2));
    EXPECT_TRUE(log.contains("Trick mode requested but no index - ignoring", 1));
  }
  EXPECT_EQ(read_once(*plain).size(), 10 * PACKET);  // normal play goes on

  auto input = open_frames({0, 1, 2, 3});
  TestSupport::LogCapture log;
  ASSERT_TRUE(input->start_trick_mode(2));
  EXPECT_TRUE(log.contains("Switching to trick mode (2) for file", 3));
  ASSERT_TRUE(input->start_trick_mode(-2));
  EXPECT_TRUE(log.contains("Switching trick mode frame multiple (-2) for file", 3));
  ASSERT_TRUE(input->stop_trick_mode());
  EXPECT_TRUE(log.contains("Switching to normal play for file", 3));
  // Back in normal play the file is read from where the last seek put it.
  buffer.reset();
  EXPECT_TRUE(read_once(*input).substr(0, 40 * PACKET) == numbered_packets(0, 40));
}

// Two access points with `between` timing points in between: the search
// for the next one passes over fewer blocks than the index reader's scan
// limit, or finds none.
TEST_F(FileInputTrickTest, TheSearchForTheNextAccessPointIsBounded) {
  const auto limit = static_cast<int>(Index2::Reader::SCAN_LIMIT);
  struct Case {
    int between;
    bool found;
  } cases[] = {{limit - 1, true}, {limit, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.between);
    std::vector<Block> blocks = {access_point(0, 0, 10)};
    for (int i = 1; i <= c.between; ++i) blocks.push_back(make_block(0, 10 * PACKET, i * 0.001, NEW_NPT));
    blocks.push_back(access_point(10, 10 * PACKET, 10));
    blocks.push_back(end_block(11, 8000000));
    auto input = open_index(numbered_packets(0, 20), build_index(256, blocks));
    TestSupport::LogCapture log;
    ASSERT_TRUE(input->start_trick_mode(2));
    const Frame first = read_at(*input, 0);
    ASSERT_EQ(first.size, 10 * PACKET);
    // Spread over the 5 s until the next is due, or at the input's rate.
    EXPECT_EQ(first.entry.rate, c.found ? 3008u : 8000000u);
    const Frame next = read_at(*input, 5);
    EXPECT_EQ(next.size, c.found ? 10 * PACKET : 0u);
    EXPECT_EQ(next.first_packet, c.found ? 10u : 0u);
    EXPECT_EQ(log.contains("No access point within " + std::to_string(limit) + " index blocks", 3), !c.found);
  }
}

TEST_F(FileInputTrickTest, AFullRateQueueLosesTheRateButNotTheFrame) {
  auto input = open_frames({0, 1, 2});
  RingQueue<RateEntry> one{1};
  TestSupport::LogCapture log;
  ASSERT_TRUE(input->start_trick_mode(1));
  Torvex::Time::Stamp now = trick_start;
  EXPECT_EQ(input->read(buffer, now, trick_start, 0, one, access_points), 10 * PACKET);
  buffer.reset();
  now += Torvex::Time::Duration(1.0);
  EXPECT_EQ(input->read(buffer, now, trick_start, 10 * PACKET, one, access_points), 10 * PACKET);
  EXPECT_TRUE(log.contains("Rate queue is full!", 1));
  EXPECT_EQ(one.size(), 1);
  EXPECT_TRUE(access_points.empty());
}

// Access points every half second whose runs are a PES start inline (its
// clocks rewritten to the frame's time) and a reference of 10, 200 or 40
// packets in turn, in a file of 1 Mbit/s: at four times the speed a frame
// has 0.125 s until the next is due, and the largest takes 0.3 s.
class TrickSchedule : public FileInputTrickTest, public ::testing::WithParamInterface<int> {
protected:
  void SetUp() override { open_timed_frames(); }

  void open_timed_frames() {
    std::vector<Block> blocks;
    std::uint64_t offset = 0;
    for (int k = 0; k <= 20; ++k) {
      const std::uint32_t packets = std::vector<std::uint32_t>{10, 200, 40}[k % 3];
      Block head = run_block(2, 0, NEW_NPT | INTRA | PES_START, timed_pes_start(0));
      Block data = with_ref(run_block(2, 1, 0), offset, packets * PACKET);
      head.npt = data.npt = k * 0.5;
      head.offset = data.offset = offset;
      blocks.push_back(head);
      blocks.push_back(data);
      offset += packets * PACKET;
    }
    blocks.push_back(end_block(11, 1000000));
    input = open_index(numbered_packets(0, static_cast<std::uint32_t>(offset / PACKET)), build_index(512, blocks),
                       "<file><index><adjust timing='yes'/></index></file>");
    ASSERT_EQ(input->get_rate(), 1000000);
  }

  struct Seen {
    double npt;
    std::uint32_t rate;
    std::uint64_t size;
    double pcr;
    friend bool operator==(const Seen&, const Seen&) = default;
  };

  // The frame read `t` seconds into trick play; none at the end stop.
  std::optional<Seen> next_frame(double t) {
    const Frame frame = read_at(*input, t);
    if (frame.size == 0) return std::nullopt;
    return Seen{frame.entry.npt, frame.entry.rate, frame.size, clocks_of(buffer.segments[0].data).first};
  }

  // How long a frame takes at the rate queued with it.
  static double send_time(const Seen& frame) { return static_cast<double>(frame.size) * 8 / frame.rate; }

  std::unique_ptr<FileInput> input;
};

// However many frames the stream reads before the first goes out (each
// when the one before has gone, all at once into free buffers, or late), it
// gets the same frames with the same rates and clocks: each the access
// point due when it goes out, a long one making the next skip ahead.
TEST_P(TrickSchedule, DoesNotDependOnWhenTheFramesAreRead) {
  const int multiple = GetParam();
  const struct {
    const char* name;
    double lead;  // read this long after the frame before has gone out; -1 all at the start
  } reads[] = {{"each as the one before has gone", 0}, {"all ahead", -1}, {"each late", 0.3}};
  std::vector<Seen> first_pass;
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name);
    open_timed_frames();
    if (multiple < 0) {
      double end = 100;
      std::uint64_t offset = 0;
      ASSERT_TRUE(input->seek(end, offset));
    }
    ASSERT_TRUE(input->start_trick_mode(multiple));
    std::vector<Seen> seen;
    double gone = 0;  // when the frames read so far have gone out
    for (double t = 0; seen.size() < 50; t = r.lead < 0 ? 0 : gone + r.lead) {
      const std::optional<Seen> frame = next_frame(t);
      if (!frame) break;
      // The first access point at or beyond the NPT due (or the last one,
      // which a target past it still gets), its clocks the time it goes out.
      const double due = seen.empty() ? frame->npt : seen.front().npt + gone * multiple;
      const double ahead = multiple > 0 ? frame->npt - due : due - frame->npt;
      if (frame->npt != (multiple > 0 ? 10 : 0)) {
        EXPECT_GE(ahead, -1e-3) << gone;
      }
      EXPECT_LT(ahead, 0.5) << gone;
      EXPECT_NEAR(frame->pcr, gone, 1e-4);
      EXPECT_LE(frame->rate, 1000000u);
      gone += send_time(*frame);
      seen.push_back(*frame);
    }
    ASSERT_GE(seen.size(), 5u);
    EXPECT_EQ(seen.back().npt, multiple > 0 ? 10 : 0);
    // The long frames took longer than their share: some were skipped.
    EXPECT_LT(seen.size(), 21u);
    if (first_pass.empty()) {
      first_pass = seen;
    } else {
      EXPECT_TRUE(seen == first_pass);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FileInput, TrickSchedule, ::testing::Values(4, -4));

// The schedule goes on through reads ahead and a new multiple; where the
// stream holds nothing ahead of the next frame (the first, after a seek,
// after the end stop) that frame goes out when it is read.
TEST_F(TrickSchedule, StartsAfreshWhereNothingIsQueuedAhead) {
  ASSERT_TRUE(input->start_trick_mode(2));
  std::optional<Seen> frame = next_frame(1);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->npt, 0);
  EXPECT_NEAR(frame->pcr, 1, 1e-6);
  double gone = 1 + send_time(*frame);
  frame = next_frame(1);
  ASSERT_TRUE(frame);
  EXPECT_NEAR(frame->pcr, gone, 1e-4);
  gone += send_time(*frame);

  ASSERT_TRUE(input->start_trick_mode(4));
  frame = next_frame(1);
  ASSERT_TRUE(frame);
  EXPECT_NEAR(frame->pcr, gone, 1e-4);

  double npt = 2;
  std::uint64_t offset = 0;
  ASSERT_TRUE(input->seek(npt, offset));
  frame = next_frame(5);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->npt, npt);
  EXPECT_NEAR(frame->pcr, 5, 1e-6);

  while (next_frame(5)) {
  }
  // Held at the end, then rewound.
  ASSERT_TRUE(input->start_trick_mode(-2));
  frame = next_frame(20);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->npt, 10);
  EXPECT_NEAR(frame->pcr, 20, 1e-6);
}

// Runs the indexer cannot have written: the bad block is named once, and
// trick play does not start on them, leaving the buffer as it was.
struct RefusedRunCase {
  const char* name;
  std::vector<Block> run;
  std::string named;
};

class RefusedRun : public FileInputTrickTest, public ::testing::WithParamInterface<RefusedRunCase> {};

TEST_P(RefusedRun, IsNamedOnceAndSendsNothing) {
  const RefusedRunCase& c = GetParam();
  std::vector<Block> blocks = c.run;
  for (auto& b : blocks) b.npt = 1;
  blocks.push_back(end_block(2, 8000000));
  TestSupport::LogCapture log;
  auto input = open_index(numbered_packets(0, 20), build_index(8192, blocks));
  if (input->start_trick_mode(1)) {
    ReadBuffer small{8192};
    EXPECT_EQ(read_at(*input, 0, small).size, 0u);
    EXPECT_EQ(small.segments.get_length(), 0u);
  }
  EXPECT_EQ(log.count("Index file " + dir / "t.ts.hvi2 " + c.named + " - index not used from there", 1), 1) << c.named;
}

INSTANTIATE_TEST_SUITE_P(
    FileInput, RefusedRun,
    ::testing::Values(
        // Past the file's end at its index's last block, within one page.
        RefusedRunCase{
            "ReferenceBeyondTheFile",
            {run_block(2, 0, INTRA, std::string(188, 'a')), with_ref(run_block(2, 1, 0), 16384 * PACKET, 376)},
            "block 2 (byte 16384): reference of 376 bytes at 3080192 past the end of the stream file at 2000000"},
        // A run of four in an index of three blocks: it ends too soon.
        RefusedRunCase{"RunCutShort",
                       {run_block(4, 0, INTRA, std::string(188, 'a')), run_block(4, 1, 0, std::string(188, 'b'))},
                       "block 3 (byte 24576): a timing point after index 1 of a run of 4 in block 2"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- indexes tsindexer makes, whole and damaged ----

// The index tsindexer makes of the clip with the options, beside it; its
// bytes, "" when tsindexer failed (the test has failed then).
std::string index_of(const std::string& clip, const std::string& options) {
  std::string out;
  const int status =
      TestSupport::run_command(std::string(SORVEND_BINARY_DIR) + "/tsindexer -q " + options + " '" + clip + "'", out);
  EXPECT_EQ(status, 0) << options << ": " << out;
  return status == 0 ? TestSupport::read_file(clip + ".hvi2") : "";
}

// Clips of either codec, with and without B-frames and sound, at a
// constant and a variable mux rate, with IDR pictures and with recovery
// points.
std::vector<std::string> indexed_clips() {
  const std::string sources = "-f lavfi -i testsrc=size=176x144:rate=25 -f lavfi -i sine=sample_rate=48000 -t 4 ";
  auto made = [&](const std::string& name, const std::string& options) {
    return TestSupport::made_once("index-whole-" + name + ".ts", [&](const std::string& path) {
      return "ffmpeg -hide_banner -nostdin -loglevel error -y " + sources + options + " -f mpegts '" + path + "'";
    });
  };
  return {TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2),
          TestSupport::sample_stream(TestSupport::SampleVideo::H264),
          made("mpeg2-b2-mp2", "-c:v mpeg2video -g 12 -bf 2 -b:v 1500k -c:a mp2 -muxrate 2500000"),
          made("h264-pyramid-aac", "-c:v libx264 -g 24 -bf 3 -x264-params b-pyramid=normal -c:a aac"),
          made("h264-recovery-ac3", "-c:v libx264 -x264-params keyint=25:intra-refresh=1 -c:a ac3")};
}

// Every index tsindexer makes under every option set that shapes one (no
// tables, a trimmed PMT, seek only, timing only, a frame file, an uneven
// block size) is taken whole, with no Error: each block read
// forwards and back, a lookup at every half second, the file read to its
// end, trick play to either end stop.
TEST_F(FileInputTrickTest, EveryIndexTsindexerMakesIsTakenWhole) {
  const char* option_sets[] = {"", "-s", "-S", "-Ix", "-n -T", "-Ib 1000"};
  for (const std::string& clip : indexed_clips()) {
    ASSERT_FALSE(clip.empty());
    const std::string content = TestSupport::read_file(clip);
    for (const char* options : option_sets) {
      SCOPED_TRACE(clip + " indexed with '" + options + "'");
      TestSupport::TempDir own;
      const std::string path = own.write("clip.ts", content);
      const std::string index = index_of(path, options);
      ASSERT_FALSE(index.empty());
      const std::uint64_t blocks = index.size() / Index2::Reader(path + ".hvi2").get_block_size() - 1;
      TestSupport::LogCapture log;
      const PlaylistItem taken = item(path);
      ASSERT_FALSE(taken.index_path.empty());
      auto input = make();
      ASSERT_TRUE(input->open(taken));
      const double duration = static_cast<double>(content.size()) * 8 / input->get_rate();

      Block block;
      std::uint64_t forwards = 0, backwards = 0;
      while (input->read_index_block(block, false)) ++forwards;
      while (input->read_index_block(block, true)) ++backwards;
      EXPECT_EQ(forwards, blocks);
      EXPECT_EQ(backwards, blocks);

      for (double at = 0.5; at < duration; at += 0.5) {
        double npt = at;
        std::uint64_t offset = 0;
        EXPECT_TRUE(input->seek(npt, offset)) << at;
      }
      EXPECT_FALSE(log.contains("Estimating offset"));
      double from = 0;
      std::uint64_t offset = 0;
      ASSERT_TRUE(input->seek(from, offset));
      buffer.reset();
      drain_rates();
      while (access_points.front()) access_points.pop();
      EXPECT_TRUE(read_all(*input) == content);

      ReadBuffer frames{1 << 20};
      // An index of timing points alone has none.
      EXPECT_EQ(input->can_trick_play(), std::string(options) != "-S");
      for (const int multiple : {4, -4}) {
        if (!input->can_trick_play()) break;
        double npt = multiple > 0 ? 0 : duration + 1;
        ASSERT_TRUE(input->seek(npt, offset));
        ASSERT_TRUE(input->start_trick_mode(multiple));
        int sent = 0;
        for (double t = 0; sent < 1000 && read_at(*input, t, frames).size != 0; t += 0.1) ++sent;
        EXPECT_GT(sent, 0) << multiple;
        input->stop_trick_mode();
      }
      EXPECT_TRUE(log.texts(1).empty()) << log.texts(1).front();
    }
  }
}

// An index tsindexer made of a real clip with one block damaged, each way at
// each place (IndexDamage): the input names the bad block once and plays the
// whole file, without the index from there on; trick play ends cleanly.
TEST_F(FileInputTrickTest, ABadIndexBlockIsNamedOnceAndTheFilePlaysOn) {
  const std::string clip = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2, 12);
  ASSERT_FALSE(clip.empty());
  const std::string content = TestSupport::read_file(clip);
  TestSupport::TempDir made;
  const std::string index = index_of(made.write("clip.ts", content), "");
  ASSERT_FALSE(index.empty());
  using TestSupport::DamagedBlock;
  using TestSupport::IndexDamage;
  for (const IndexDamage damage :
       {IndexDamage::OFFSET_PAST_ANY_FILE, IndexDamage::OFFSET_PAST_THE_FILE, IndexDamage::OFFSET_OUT_OF_ORDER,
        IndexDamage::NPT_LARGEST, IndexDamage::NPT_OUT_OF_ORDER}) {
    for (const DamagedBlock where : {DamagedBlock::FIRST, DamagedBlock::MIDDLE, DamagedBlock::LAST}) {
      const TestSupport::DamagedIndex damaged = TestSupport::damage_index(index, content.size(), damage, where);
      SCOPED_TRACE("damage " + std::to_string(static_cast<int>(damage)) + " to block " + std::to_string(damaged.block));
      TestSupport::TempDir own;
      const std::string path = own.write("clip.ts", content);
      own.write("clip.ts.hvi2", damaged.bytes);
      TestSupport::LogCapture log;
      const PlaylistItem played = item(path, TestSupport::sample_mux_rate);
      auto input = make();
      ASSERT_TRUE(input->open(played));
      buffer.reset();
      position = 0;
      EXPECT_TRUE(read_all(*input) == content);
      // Paced on at the input's own rate, as without an index.
      const std::vector<RateEntry> entries = drain_rates();
      ASSERT_FALSE(entries.empty());
      EXPECT_EQ(entries.back().npt, -1.0);
      EXPECT_EQ(entries.back().rate, static_cast<std::uint32_t>(input->get_rate()));
      while (access_points.front()) access_points.pop();
      const std::vector<std::string> errors = log.texts(1);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(TestSupport::names_damaged_block(errors.front(), path, damaged)) << errors.front();

      // Trick play from the start ends at the bad block, or does not start
      // when it meets it first or the index was never used. The block was
      // named for this file: another input of it does not name it again,
      // while one of a new file at the path does.
      for (const bool new_file : {false, true}) {
        SCOPED_TRACE(new_file ? "a new file at the path" : "the same file");
        if (new_file) {
          ASSERT_EQ(::rename(own.write("new.hvi2", damaged.bytes).c_str(), played.index_path.c_str()), 0);
        }
        log.clear();
        auto trick = make();
        ASSERT_TRUE(trick->open(played));
        if (trick->start_trick_mode(4)) {
          int sent = 0;
          for (double t = 0; sent < 1000 && read_at(*trick, t).size != 0; t += 0.1) ++sent;
          EXPECT_EQ(read_at(*trick, 100).size, 0u);
        }
        const std::vector<std::string> named = log.texts(1);
        if (played.index_path.empty()) {
          ASSERT_EQ(named.size(), 1u);
          EXPECT_EQ(named.front(), "Trick mode requested but no index - ignoring");
          break;
        }
        ASSERT_EQ(named.size(), new_file ? 1u : 0u) << named.front();
        if (new_file) {
          EXPECT_TRUE(TestSupport::names_damaged_block(named.front(), path, damaged)) << named.front();
        }
      }
    }
  }
}

// An index written again in place (the same file, at the same size, with a
// new modification time) over and over, each time with another bad block:
// each version's bad block is named once, while that version stands, by
// whichever input meets it first; an input that read a stretch of the
// version before, and meets that version's bad block in it after the
// rewrite, names nothing again, before or after the new version's block
// has been named.
TEST_F(FileInputTest, EachVersionOfAnIndexWrittenAgainInPlaceNamesItsOwnBadBlock) {
  const std::string clip = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2, 12);
  ASSERT_FALSE(clip.empty());
  const std::string content = TestSupport::read_file(clip);
  const std::string path = dir.write("clip.ts", content);
  const std::string index = index_of(path, "");
  ASSERT_FALSE(index.empty());
  const std::uint64_t bs = TestSupport::IndexBytes::get(index, 12, 4);
  // Timing points that the first stretch an input reads holds.
  std::vector<std::uint64_t> timing_points;
  for (std::uint64_t k = 20; (k + 1) * bs <= 60000; k += 23) {
    while (TestSupport::IndexBytes::get(index, k * bs + 16, 2) != 0) ++k;
    timing_points.push_back(k);
  }
  ASSERT_GE(timing_points.size(), 6u);
  const auto version_bad_at = [&](std::uint64_t k) {
    std::string bytes = index;
    TestSupport::IndexBytes::put(bytes, k * bs + 8, 4, 0xffffffff);  // an NPT no clock reaches there
    return bytes;
  };
  const auto names = [&](const std::string& line, std::uint64_t k) {
    return line.find("Index file " + path + ".hvi2 block " + std::to_string(k) + " (byte " + std::to_string(k * bs) +
                     "): ") != std::string::npos;
  };
  const auto write_in_place = [&](const std::string& bytes, int version) {
    const int fd = ::open((path + ".hvi2").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    // A second apart, however quickly the versions follow one another.
    const timespec written[2] = {{0, UTIME_OMIT}, {1700000000 + version, 0}};
    ASSERT_EQ(::futimens(fd, written), 0);
    ::close(fd);
  };
  const auto play = [&](FileInput& input) {
    buffer.reset();
    position = 0;
    EXPECT_TRUE(read_all(input) == content);
    drain_rates();
    while (access_points.front()) access_points.pop();
  };

  write_in_place(version_bad_at(timing_points[0]), 0);
  TestSupport::LogCapture log;
  const PlaylistItem played = item(path, TestSupport::sample_mux_rate);
  ASSERT_FALSE(played.index_path.empty());
  std::vector<std::uint64_t> named;
  {
    auto first = make();
    ASSERT_TRUE(first->open(played));
    play(*first);
    named.push_back(timing_points[0]);
  }
  for (std::size_t v = 1; v < timing_points.size(); ++v) {
    SCOPED_TRACE("version " + std::to_string(v) + ", bad at block " + std::to_string(timing_points[v]));
    // Opened on the version before: each holds its first stretch.
    auto before = make();
    auto after = make();
    ASSERT_TRUE(before->open(played));
    ASSERT_TRUE(after->open(played));
    write_in_place(version_bad_at(timing_points[v]), static_cast<int>(v));
    play(*before);
    auto fresh = make();
    ASSERT_TRUE(fresh->open(played));
    play(*fresh);
    named.push_back(timing_points[v]);
    play(*after);
  }
  const std::vector<std::string> errors = log.texts(1);
  ASSERT_EQ(errors.size(), named.size()) << testing::PrintToString(errors);
  for (std::size_t v = 0; v < named.size(); ++v) EXPECT_TRUE(names(errors[v], named[v])) << errors[v];
}

}  // namespace
}  // namespace Halvern::Streamer
