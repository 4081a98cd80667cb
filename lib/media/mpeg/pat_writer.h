#pragma once

#include "media/mpeg/pat.h"
#include "media/mpeg/section_writer.h"

namespace Torvex::MPEG {

// Writes a PAT section. Thread contract: as SectionWriter.
class PATWriter : public SectionWriter {
public:
  using SectionWriter::SectionWriter;

  // False, writing nothing, when the section would be too long or a field
  // does not fit its bits; false too when the channel fails.
  bool write(const PAT& pat);
};

}  // namespace Torvex::MPEG
