/*
 * Parses the common section part first, then appends the descriptors found between offset 8 and
 * body_end() to the record.
 */
#include "media/mpeg/cat_reader.h"

#include "media/mpeg/descriptor_reader.h"

namespace Torvex::MPEG {

SectionReader::Status CATReader::read(CAT& cat) {
  const Status status = SectionReader::read(cat);
  if (status != Status::VALID) return status;
  DescriptorReader::read_loop(buffer.data() + 8, body_end() - 8, cat.descriptors);
  return Status::VALID;
}

}  // namespace Torvex::MPEG
