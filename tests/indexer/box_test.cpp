/*
 * Compares the bytes that boxes serialise to, as a header alone or as a whole tree, with
 * hand-written hex, and checks that running out of room is reported.
 */
#include "indexer/box.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/channel/block_writer.h"
#include "support/hex.h"

namespace Halvern::IndexGen {
namespace {

// Cuts the buffer to the bytes written. With the default empty table no type counts as a
// container, so children are not written.
std::string written(const Box& box, bool tree, const std::map<std::string, BoxKind>& types = {}) {
  std::string bytes(256, '\0');
  Torvex::Channel::BlockWriter out(bytes.data(), bytes.size());
  BoxContext context{out, types};
  EXPECT_TRUE(tree ? Box::write_tree(context, box) : Box::write(context, box));
  bytes.resize(static_cast<std::size_t>(out.offset));
  return bytes;
}

TEST(Box, HeadersAndTrees) {
  // Sizes include the 8-byte header: 8 + 3 = 11 here, and 8 + 11 + 8 = 27 for the container. The
  // long type adds 16 bytes holding its first 16 characters, so 8 + 16 + 1 = 25.
  const Box data{"ab", {}, {1, 2, 3}};
  const Box container{"CONT", {data, Box{"EMPT", {}, {}}}, {}};
  const Box extended{"an extended type name", {}, {9}};
  struct Case {
    const char* what;
    Box box;
    std::uint64_t size;
    bool tree;
    std::string bytes;
  } cases[] = {
      {"a short type is padded", data, 11, false, "0000000B 61620000"},
      {"a data box", data, 11, true, "0000000B 61620000 010203"},
      {"a container", container, 27, true, "0000001B 434F4E54 0000000B 61620000 010203 00000008 454D5054"},
      {"a longer type is a uuid", extended, 25, true, "00000019 75756964 616E2065 7874656E 64656420 74797065 09"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Box::size(c.box), c.size);
    const std::string bytes = written(c.box, c.tree, {{"CONT", BoxKind::CONTAINER}});
    EXPECT_EQ(TestSupport::to_hex(bytes), TestSupport::to_hex(TestSupport::from_hex(c.bytes)));
  }
  // A type the table does not name a container is written as data.
  EXPECT_EQ(written(container, true).size(), 8u);
}

TEST(Box, FailedWritesAreReported) {
  // The box needs 8 + 4 = 12 bytes: its header fits in these 10, its data does not.
  std::uint8_t bytes[10];
  Torvex::Channel::BlockWriter out(bytes, sizeof bytes);
  BoxContext context{out, {}};
  EXPECT_FALSE(Box::write_tree(context, Box{"DATA", {}, std::vector<std::uint8_t>(4)}));
}

}  // namespace
}  // namespace Halvern::IndexGen
