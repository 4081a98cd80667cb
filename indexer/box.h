#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/channel/writer.h"

namespace Halvern::IndexGen {

enum class BoxKind { DATA = 1, CONTAINER = 2 };

// What Box::write_tree writes to, and which box types hold other boxes;
// a type not in the table is a data box.
struct BoxContext {
  Torvex::Channel::Writer& out;
  std::map<std::string, BoxKind> types;
};

// A tagged box laid out like those of the ISO base media file format:
// big-endian size (1 when it needs the 64-bit large size that then follows
// the type), a 4-byte type ("uuid" for a type text longer than 4, whose
// first 16 bytes follow as the extended type), then the children or the
// data. A box carries either children or data.
struct Box {
  static constexpr std::uint64_t MAX_SMALL_SIZE = 0xFFFFFFFF;

  std::string type;
  std::vector<Box> children;
  std::vector<std::uint8_t> data;

  // The whole box with its header.
  static std::uint64_t size(const Box& box);
  // The header only; false when the writer fails.
  static bool write(BoxContext& context, const Box& box);
  // The header, then the children (for a container type) or the data.
  static bool write_tree(BoxContext& context, const Box& box);
};

}  // namespace Halvern::IndexGen
