/*
 * Measures the descriptor loop, starts a section with a body of that size, fills it in place, then
 * lets SectionWriter send it.
 */
#include "media/mpeg/cat_writer.h"

#include "media/mpeg/descriptor_writer.h"

namespace Torvex::MPEG {

bool CATWriter::write(const CAT& cat) {
  size_t body = 0;
  if (!DescriptorWriter::loop_length(cat.descriptors, body)) return false;
  if (!start(0xFFFF, body)) return false;
  DescriptorWriter::write_loop(cat.descriptors, buffer.data() + HEADER_LENGTH, body);
  return SectionWriter::write(cat);
}

}  // namespace Torvex::MPEG
