/*
 * Parses tag, length and data records from a channel, singly or as a loop in memory, where the
 * first failed read ends the loop.
 */
#include "media/mpeg/descriptor_reader.h"

#include "foundation/channel/block_reader.h"

namespace Torvex::MPEG {

bool DescriptorReader::read(Descriptor& descriptor) {
  try {
    std::uint8_t head[2];
    in.read(head, sizeof head);
    // Built aside, so a channel error after the tag leaves the caller's descriptor untouched.
    Descriptor result;
    result.tag = head[0];
    result.data.resize(head[1]);
    in.read(result.data.data(), result.data.size());
    descriptor = std::move(result);
    return true;
  } catch (const Torvex::Channel::Error&) {
    return false;
  }
}

void DescriptorReader::read_loop(const std::uint8_t* data, size_t length, std::vector<Descriptor>& descriptors) {
  Torvex::Channel::BlockReader channel(data, length);
  DescriptorReader reader(channel);
  Descriptor descriptor;
  while (reader.read(descriptor)) descriptors.push_back(std::move(descriptor));
}

}  // namespace Torvex::MPEG
