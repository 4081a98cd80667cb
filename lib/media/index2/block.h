#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "media/index2/header.h"

namespace Halvern::Index2 {

// One index block: ties a TS-file offset to the NPT reached there, and for
// access points carries (inline) or names (ref) the bytes to send it alone.
// Errors are thrown as Torvex::Channel::Error.
struct Block {
  static constexpr std::uint32_t HEADER_SIZE = 36;
  static constexpr std::uint32_t FLAG_NEW_NPT = 1;
  static constexpr std::uint32_t FLAG_INTRA = 2;
  static constexpr std::uint32_t FLAG_REF_DATA = 4;
  static constexpr std::uint32_t FLAG_PES_START = 8;

  std::uint32_t block_size = Header::DEFAULT_BLOCK_SIZE;
  std::uint64_t offset = 0;
  double npt = 0.0;  // seconds; stored as whole milliseconds
  std::uint32_t flags = 0;
  std::uint16_t count = 0;
  std::uint16_t index = 0;
  std::uint32_t ref_length = 0;
  std::uint64_t ref_offset = 0;
  std::string data;  // inline bytes

  Block() = default;
  explicit Block(std::uint32_t size) : block_size(size) {}

  void write(Torvex::Channel::Writer& out) const;
  void read(Torvex::Channel::Reader& in);
  // A record whose inline data spans several blocks, as one run.
  void write_multi(Torvex::Channel::Writer& out) const;
  void read_multi(Torvex::Channel::Reader& in);
  void dump(std::ostream& os, bool with_data) const;
};

}  // namespace Halvern::Index2
