/*
 * Checks the two helpers that edit iovec arrays in place: one drops bytes already sent from the
 * front, the other adds a piece at the end, merging it where memory is contiguous. Both are judged
 * by the returned index or count and by the bytes the array then describes.
 */
#include "net/net/io_vector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The bytes an array still describes, in order.
std::string described(const std::vector<iovec>& entries) {
  std::string text;
  for (const iovec& entry : entries) text.append(static_cast<const char*>(entry.iov_base), entry.iov_len);
  return text;
}

// With "abc" and "de", 4 bytes sent empty the first entry and move the second on to "e", giving 1.
// When nothing is left the result equals the entry count.
TEST(ConsumeIovec, DescribesTheUnsentRestAndPointsAtItsFirstEntry) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::size_t sent;
    int first;  // the first entry with bytes left
  } cases[] = {
      {"NothingSent", {"abc", "de"}, 0, 0},
      {"InsideTheFirst", {"abc", "de"}, 2, 0},
      {"ExactlyTheFirst", {"abc", "de"}, 3, 1},
      {"IntoTheSecond", {"abc", "de"}, 4, 1},
      {"Everything", {"abc", "de"}, 5, 2},
      {"EmptyEntriesAreSkipped", {"", "ab", "", "", "cd"}, 2, 4},
      {"LeadingEmptyEntriesWithNothingSent", {"", "", "xy"}, 0, 2},
      {"OnlyEmptyEntries", {"", ""}, 0, 2},
      {"NoEntries", {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> pieces = c.pieces;
    std::vector<iovec> entries;
    std::string whole;
    for (std::string& piece : pieces) {
      entries.push_back({piece.data(), piece.size()});
      whole += piece;
    }
    const int first = Torvex::Net::consume_iovec(entries.data(), static_cast<int>(entries.size()), c.sent);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(described(entries), whole.substr(c.sent));
    // Passed entries must have length 0, or described() above would still include sent bytes.
    for (int i = 0; i < first; ++i) EXPECT_EQ(entries[i].iov_len, 0u) << i;
  }
}

TEST(AppendIovec, ExtendsTheLastEntryOnlyWithWhatFollowsItInMemory) {
  char area[16] = "abcdefghijklmno";
  char other[4] = "xyz";
  iovec entries[4];
  std::size_t n = 0;
  n = Torvex::Net::append_iovec(entries, n, 0, area, 3);
  n = Torvex::Net::append_iovec(entries, n, 0, area + 3, 2);  // follows: one entry
  EXPECT_EQ(n, 1u);
  n = Torvex::Net::append_iovec(entries, n, 0, other, 3);
  // Merging here would put "fg" ahead of "xyz" and change the byte order.
  n = Torvex::Net::append_iovec(entries, n, 0, area + 5, 2);  // follows "abcde", but not the last
  EXPECT_EQ(n, 3u);
  // An entry before the floor (another datagram's) is never extended.
  n = Torvex::Net::append_iovec(entries, n, 3, area + 7, 1);
  // The new byte does follow the last entry in memory, but that entry has index 2, below the floor
  // of 3.
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(described({entries, entries + n}), "abcdexyzfgh");
}

}  // namespace
