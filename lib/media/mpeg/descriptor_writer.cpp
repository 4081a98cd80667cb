/*
 * Writes descriptors to a channel or into a memory block; a caller sizes the block with
 * loop_length first, then passes that same length to write_loop.
 */
#include "media/mpeg/descriptor_writer.h"

#include "foundation/channel/block_writer.h"

namespace Torvex::MPEG {

bool DescriptorWriter::write(const Descriptor& descriptor) {
  if (descriptor.data.size() > Descriptor::MAX_DATA) return false;
  try {
    const std::uint8_t head[2] = {descriptor.tag, static_cast<std::uint8_t>(descriptor.data.size())};
    out.basic_write(head, sizeof head);
    out.basic_write(descriptor.data.data(), descriptor.data.size());
    return true;
  } catch (const Torvex::Channel::Error&) {
    return false;
  }
}

bool DescriptorWriter::loop_length(const std::vector<Descriptor>& descriptors, size_t& length) {
  length = 0;
  for (const Descriptor& d : descriptors) {
    if (d.data.size() > Descriptor::MAX_DATA) return false;
    // Tag and length byte come on top of the data: descriptors with 3 and 0 data bytes take 5 + 2
    // = 7.
    length += 2 + d.data.size();
  }
  return true;
}

bool DescriptorWriter::write_loop(const std::vector<Descriptor>& descriptors, std::uint8_t* data, size_t length) {
  Torvex::Channel::BlockWriter channel(data, length);
  DescriptorWriter writer(channel);
  for (const Descriptor& d : descriptors)
    if (!writer.write(d)) return false;
  // Bytes left over mean that length was more than the loop needed.
  return channel.remaining() == 0;
}

}  // namespace Torvex::MPEG
