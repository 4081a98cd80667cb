/*
 * Tests what the abstract reader and writer build on top of `basic_read` and `basic_write`:
 * splitting long transfers, looping over short deliveries, padding and alignment. The two
 * recording classes implement just those primitives and note the size of each call, so the tests
 * can compare the exact sequence of pieces. Both advance `offset` themselves, and `align` depends
 * on that.
 */
#include "foundation/channel/reader.h"
#include "foundation/channel/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace Torvex::Channel {
namespace {

// A source of 'a' bytes that records how much each basic_read asked for and
// delivers at most `chunk` bytes a time.
class RecordingReader : public Reader {
public:
  RecordingReader(size_t total_, size_t chunk_) : total(total_), chunk(chunk_) {}
  size_t basic_read(void* buf, size_t count) override {
    // Notes the size asked for, not the size delivered, so that repeated calls after short reads
    // become visible.
    asked.push_back(count);
    // Gives 0 once `total` is reached, which stands for the end of the data.
    size_t n = std::min({count, chunk, static_cast<size_t>(total - offset)});
    if (buf) std::memset(buf, 'a', n);
    offset += n;
    return n;
  }
  size_t total;
  size_t chunk;
  std::vector<size_t> asked;
};

class RecordingWriter : public Writer {
public:
  void basic_write(const void* buf, size_t count) override {
    pieces.push_back(count);
    const auto* p = static_cast<const uint8_t*>(buf);
    bytes.insert(bytes.end(), p, p + count);
    offset += count;
  }
  std::vector<size_t> pieces;
  std::vector<uint8_t> bytes;
};

TEST(ChannelReader, StringReadGoesInKilobytePieces) {
  // The source could deliver everything at once, so the split into 1024, 1024 and 952 comes from
  // `read` itself.
  RecordingReader r(5000, 5000);
  std::string s;
  r.read(s, 3000);
  EXPECT_EQ(r.asked, (std::vector<size_t>{1024, 1024, 952}));
  EXPECT_EQ(s, std::string(3000, 'a'));
  EXPECT_EQ(r.offset, 3000u);
}

TEST(ChannelReader, ReadLoopsOverShortPieces) {
  RecordingReader r(10, 3);
  uint8_t buf[10];
  // Each call delivers 3 bytes, so the requests shrink from 10 to 7, 4 and 1.
  r.read(buf, 10);
  EXPECT_EQ(r.asked, (std::vector<size_t>{10, 7, 4, 1}));
  r.asked.clear();
  RecordingReader discard(10, 4);
  discard.skip(9);
  EXPECT_EQ(discard.offset, 9u);
  EXPECT_EQ(discard.asked, (std::vector<size_t>{9, 5, 1}));
}

TEST(ChannelReader, BaseCannotRewind) {
  // The recording class does not override rewinding, so the base class's refusal is what runs.
  RecordingReader r(10, 10);
  EXPECT_FALSE(r.rewindable());
  try {
    r.rewind(1);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.error, Error::Code::FAILED);
    EXPECT_EQ(e.text, "Can't rewind");
  }
}

TEST(ChannelWriter, SkipWritesZerosInPiecesOf256) {
  RecordingWriter w;
  w.skip(1000);
  EXPECT_EQ(w.pieces, (std::vector<size_t>{256, 256, 256, 232}));
  EXPECT_EQ(w.offset, 1000u);
  EXPECT_TRUE(std::all_of(w.bytes.begin(), w.bytes.end(), [](uint8_t b) { return b == 0; }));
}

TEST(ChannelWriter, TextAndAlign) {
  RecordingWriter w;
  // The explicit length keeps the embedded zero byte, while the plain literal after it ends at its
  // terminator.
  w.write(std::string("ab\0c", 4));
  w.write("de");
  // Six bytes are out, so two zeros follow; `align(1)` then has nothing to add.
  w.align(8);
  w.align(1);
  EXPECT_EQ(w.bytes, (std::vector<uint8_t>{'a', 'b', 0, 'c', 'd', 'e', 0, 0}));
}

}  // namespace
}  // namespace Torvex::Channel
