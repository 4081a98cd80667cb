/*
 * Checks the time and byte arithmetic of playlists and their items, and the text they print as.
 * Items come from make_item, whose defaults leave both cuts at 0, and three_items joins three of
 * them into a 30-second list. The table tests build a fresh list or item for each case, since
 * truncate and skip_to change the list in place.
 */
#include "core/playlist.h"

#include <gtest/gtest.h>

#include <vector>

namespace Halvern::Streamer {
namespace {

PlaylistItem make_item(int rate, std::uint64_t length, double start = 0, double end = 0) {
  PlaylistItem item;
  item.id = "a";
  item.type = "file";
  item.path = "/x.ts";
  item.rate = rate;
  item.length = length;
  item.start = start;
  item.end = end;
  return item;
}

// Three items of 10 s each.
Playlist three_items() {
  Playlist p;
  // The rate is in bits and the length in bytes, so 10000 bytes at 8000 bit/s play for 10000 * 8 /
  // 8000 = 10 s, and one second is 1000 bytes.
  for (int i = 0; i < 3; ++i) p.items.push_back(make_item(8000, 10000));
  return p;
}

TEST(PlaylistItem, DurationAndLength) {
  struct Case {
    int rate;
    std::uint64_t length;
    double start, end;
    double duration;
    std::uint64_t bytes;
  } cases[] = {
      {8000, 10000, 0, 0, 10, 10000},
      {8000, 10000, 2, 0, 8, 8000},
      {8000, 10000, 2, 6, 8, 4000},     // end inside the data cuts bytes, not time
      {8000, 10000, 0, 15, 15, 10000},  // end beyond the data lengthens time only
      {0, 10000, 0, 0, 0, 10000},
      {0, 10000, 0, 5, 0, 0},
      {8000, 10000, 12, 0, -2, 0},  // start beyond the data: nothing to play
      {8000, 10000, 7, 6, 3, 0},    // start after the end cut
      // Byte offsets past any 64-bit number, or before the file: held at the ends.
      {8000, 10000, 1e21, 0, 10 - 1e21, 0},
      {8000, 10000, 0, 1e30, 1e30, 10000},
      {8000, 10000, 0, -9, 10, 0},
  };
  // Cuts are in seconds and turn into bytes through the rate: start 2 and end 6 leave (6 - 2) *
  // 1000 = 4000 bytes. At rate 0 an end of 5 s falls at byte 0, which leaves no bytes.
  for (const auto& c : cases) {
    auto item = make_item(c.rate, c.length, c.start, c.end);
    SCOPED_TRACE(item.str());
    EXPECT_DOUBLE_EQ(item.get_duration(), c.duration);
    EXPECT_EQ(item.get_length(), c.bytes);
  }
}

TEST(Playlist, Sums) {
  Playlist p = three_items();
  // Doubling the rate halves the time of the same 10000 bytes to 5 s. The third item, at rate 0,
  // adds no time, but its bytes still count towards the 30000.
  p.items[1].rate = 16000;
  p.items[2].rate = 0;
  EXPECT_DOUBLE_EQ(p.get_duration(), 10 + 5 + 0);
  EXPECT_EQ(p.get_length(), 30000u);
  EXPECT_EQ(p.get_max_rate(), 16000);
  // The highest rate starts from 0, so a list of negative rates gives 0, as an empty one does.
  for (auto& item : p.items) item.rate = -5;
  EXPECT_EQ(p.get_max_rate(), 0);
  EXPECT_EQ(Playlist{}.get_max_rate(), 0);
  EXPECT_DOUBLE_EQ(Playlist{}.get_duration(), 0.0);
}

TEST(Playlist, Truncate) {
  struct Case {
    double npt;
    double first_start;
    std::vector<double> early_ends;
  } cases[] = {
      {25, 0, {-1, -1, 5}}, {25, 3, {-1, -1, 5}},  // in-file NPT: offset by the third item's start
      {20, 0, {-1, -1, 0}}, {10, 0, {-1, 0, 0}},  {5, 0, {5, 0, 0}},
      {0, 0, {0, 0, 0}},    {-1, 0, {0, 0, 0}},   {40, 0, {-1, -1, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.npt);
    Playlist p = three_items();
    p.items[2].start = c.first_start;
    // The file grows by as many bytes as the start skips, 3000 for a start of 3 s, so the item
    // still plays 10 s and the list still lasts 30 s.
    p.items[2].length = 10000 + static_cast<std::uint64_t>(c.first_start * 1000);
    p.truncate(c.npt);
    for (size_t i = 0; i < 3; ++i) {
      // An early end of -1 means the item is not cut, and 0 that nothing of it plays. An NPT of 25
      // passes the first two items whole and ends the third after 5 s.
      double expected = c.early_ends[i];
      // A cut inside an item counts from the beginning of its file, not from its start: 5 s into
      // an item that starts at 3 s is 8.
      if (i == 2 && expected > 0) expected += c.first_start;
      EXPECT_DOUBLE_EQ(p.items[i].early_end, expected) << "item " << i;
    }
  }
}

TEST(Playlist, SkipTo) {
  struct Case {
    double npt;
    size_t items_left;
    double first_start;
  } cases[] = {
      {15, 2, 5}, {10, 3, 0}, {0, 3, 0}, {-3, 3, 0}, {4, 3, 4}, {25, 1, 5}, {20, 2, 0}, {31, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.npt);
    Playlist p = three_items();
    // Items wholly before the NPT are removed and the rest of the skip goes into the start of the
    // next one: 25 drops two items and leaves a start of 5. Negative values skip nothing, and 31,
    // past the end, empties the list.
    p.skip_to(c.npt);
    ASSERT_EQ(p.items.size(), c.items_left);
    if (!p.items.empty()) {
      EXPECT_DOUBLE_EQ(p.items[0].start, c.first_start);
    }
  }
}

TEST(Playlist, Text) {
  Playlist p;
  p.loop = true;
  p.items.push_back(make_item(8000, 10000));
  EXPECT_EQ(p.str(), "[{a|file|/x.ts|8000|10000|0|0|-1}]+");
  p.loop = false;
  p.items[0].start = 12.5;
  // Times print with six significant digits, so a third comes out as 0.333333, and whole numbers
  // carry no decimal point.
  p.items[0].end = 1.0 / 3.0;
  p.items.push_back(make_item(1, 2));
  EXPECT_EQ(p.str(), "[{a|file|/x.ts|8000|10000|12.5|0.333333|-1}{a|file|/x.ts|1|2|0|0|-1}]");
}

}  // namespace
}  // namespace Halvern::Streamer
