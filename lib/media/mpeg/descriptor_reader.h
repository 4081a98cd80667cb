#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/channel/reader.h"
#include "media/mpeg/descriptor.h"

namespace Torvex::MPEG {

// Reads descriptors (tag, length, data) from a channel. Never throws and
// never logs.
// Thread contract: no lock; one thread at a time, with its channel.
class DescriptorReader {
public:
  // The channel stays the caller's and must outlive the reader.
  explicit DescriptorReader(Torvex::Channel::Reader& in_) : in(in_) {}

  // False when the data ends part-way or the channel fails; the record
  // changes only on success.
  bool read(Descriptor& descriptor);

  // Appends the descriptors of a loop of `length` bytes at `data` until one
  // does not fit, so a descriptor cut short at the loop's end is dropped.
  static void read_loop(const std::uint8_t* data, size_t length, std::vector<Descriptor>& descriptors);

private:
  Torvex::Channel::Reader& in;
};

}  // namespace Torvex::MPEG
