#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/channel/writer.h"
#include "media/mpeg/descriptor.h"

namespace Torvex::MPEG {

// Writes descriptors (tag, length, data) to a channel. Never throws and never
// logs.
// Thread contract: no lock; one thread at a time, with its channel.
class DescriptorWriter {
public:
  // The channel stays the caller's and must outlive the writer.
  explicit DescriptorWriter(Torvex::Channel::Writer& out_) : out(out_) {}

  // False, writing nothing, for more than 255 data bytes, which the length
  // byte cannot count; false too when the channel fails.
  bool write(const Descriptor& descriptor);

  // The bytes a loop of these descriptors takes; false when one of them is
  // too long to be written.
  static bool loop_length(const std::vector<Descriptor>& descriptors, size_t& length);
  // Writes the loop into exactly loop_length bytes at `data`.
  static bool write_loop(const std::vector<Descriptor>& descriptors, std::uint8_t* data, size_t length);

private:
  Torvex::Channel::Writer& out;
};

}  // namespace Torvex::MPEG
