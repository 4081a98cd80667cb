#include "media/file_input.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/asset_directory.h"
#include "core/directory.h"
#include "core/read_buffer.h"
#include "core/stream_manager.h"
#include "foundation/init/sequence.h"
#include "foundation/xml/configuration.h"
#include "support/child_process.h"
#include "support/index2_builder.h"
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

  std::unique_ptr<FileInput> make(const std::string& xml = "<file/>") {
    auto element = TestSupport::parse_xml(xml);
    std::unique_ptr<Input> input = StreamManager::input_registry.create(element->name, *element);
    return std::unique_ptr<FileInput>(dynamic_cast<FileInput*>(input.release()));
  }

  PlaylistItem item(const std::string& path, int rate = 0, double end = 0, double early_end = -1) {
    PlaylistItem i;
    i.id = "a";
    i.type = "file";
    i.path = path;
    i.rate = rate;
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
  EXPECT_TRUE(log.contains("Index NPT discontinuity in " + path + ".hvi2 at 2", 3));
  const auto entries = drain_rates();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[3].rate, 2406400u);  // the index rate: 1504000 bytes in 5 s
  EXPECT_EQ(entries[4].rate, 3008000u);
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
    ASSERT_TRUE(input->open(item(path, 1000, 30, 20)));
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

TEST_F(FileInputTest, ADirectReadCutAtAnEarlyEndKeepsOnlyTheBytesBeforeIt) {
  const std::string content = bytes(10000);
  const std::string path = dir.write("a.ts", content);
  dir.write("a.ts.hvi2", build_index(256, {make_block(0, 0, 0, NEW_NPT | INTRA), make_block(0, 1000, 1, NEW_NPT | INTRA),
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

  // Without an index there is no early end to set.
  auto plain = make();
  dir.write("b.ts", content);
  ASSERT_TRUE(plain->open(item(dir / "b.ts", 1000)));
  npt = 1;
  EXPECT_FALSE(plain->set_end(npt));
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

}  // namespace
}  // namespace Halvern::Streamer
