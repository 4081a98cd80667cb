#pragma once

#include "media/mpeg/pat.h"
#include "media/mpeg/section_reader.h"

namespace Torvex::MPEG {

// Reads a PAT section. Thread contract: as SectionReader.
class PATReader : public SectionReader {
public:
  using SectionReader::SectionReader;

  // The section reader's status; what was parsed before a failure stays in
  // the record, and nothing is cleared first, so start from an empty record.
  Status read(PAT& pat);
};

}  // namespace Torvex::MPEG
