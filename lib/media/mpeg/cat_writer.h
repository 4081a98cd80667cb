#pragma once

#include "media/mpeg/cat.h"
#include "media/mpeg/section_writer.h"

namespace Torvex::MPEG {

// Writes a CAT section. Thread contract: as SectionWriter.
class CATWriter : public SectionWriter {
public:
  using SectionWriter::SectionWriter;

  // False, writing nothing, when the section would be too long or a field
  // does not fit its bits; false too when the channel fails.
  bool write(const CAT& cat);
};

}  // namespace Torvex::MPEG
