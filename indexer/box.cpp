/*
 * Serialises a tree of boxes, each a length, a type and then either children or data. write puts
 * out a header alone and write_tree the header plus contents, walking depth first. Both rely on
 * size, which has to count exactly the bytes they emit, because each length goes out before the
 * contents it covers.
 */
#include "indexer/box.h"

#include <cstring>

#include "foundation/channel/error.h"

namespace Halvern::IndexGen {

namespace {

constexpr std::size_t TYPE_LENGTH = 4;
constexpr std::size_t EXTENDED_TYPE_LENGTH = 16;
constexpr std::uint64_t HEADER = 8;
constexpr std::uint64_t LARGE_SIZE = 8;

bool extended(const Box& box) { return box.type.size() > TYPE_LENGTH; }

// The text's first `length` bytes, padded with zero bytes.
void write_padded(Torvex::Channel::Writer& out, const std::string& text, std::size_t length) {
  char bytes[EXTENDED_TYPE_LENGTH] = {};
  std::memcpy(bytes, text.data(), text.size() < length ? text.size() : length);
  out.basic_write(bytes, length);
}

}  // namespace

std::uint64_t Box::size(const Box& box) {
  std::uint64_t total = HEADER + (extended(box) ? EXTENDED_TYPE_LENGTH : 0);
  if (box.children.empty()) {
    total += box.data.size();
  } else {
    for (const Box& child : box.children) total += size(child);
  }
  return total > MAX_SMALL_SIZE ? total + LARGE_SIZE : total;
}

bool Box::write(BoxContext& context, const Box& box) {
  Torvex::Channel::Writer& out = context.out;
  const std::uint64_t whole = size(box);
  const bool large = whole > MAX_SMALL_SIZE;
  try {
    // A 32-bit length of 1 says that the real one follows the type as 64 bits.
    out.write_nbo_32(large ? 1 : static_cast<std::uint32_t>(whole));
    if (extended(box)) {
      out.write("uuid");
    } else {
      write_padded(out, box.type, TYPE_LENGTH);
    }
    if (large) out.write_nbo_64(whole);
    if (extended(box)) write_padded(out, box.type, EXTENDED_TYPE_LENGTH);
  } catch (const Torvex::Channel::Error&) {
    return false;
  }
  return true;
}

bool Box::write_tree(BoxContext& context, const Box& box) {
  if (!write(context, box)) return false;
  // The map chooses between children and data here, while size goes by whether children is empty,
  // so a type that has children must be mapped as CONTAINER for its length to match.
  const auto kind = context.types.find(box.type);
  if (kind != context.types.end() && kind->second == BoxKind::CONTAINER) {
    for (const Box& child : box.children)
      if (!write_tree(context, child)) return false;
    return true;
  }
  try {
    context.out.basic_write(box.data.data(), box.data.size());
  } catch (const Torvex::Channel::Error&) {
    return false;
  }
  return true;
}

}  // namespace Halvern::IndexGen
