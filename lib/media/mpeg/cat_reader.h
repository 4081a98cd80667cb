#pragma once

#include "media/mpeg/cat.h"
#include "media/mpeg/section_reader.h"

namespace Torvex::MPEG {

// Reads a CAT section. Thread contract: as SectionReader.
class CATReader : public SectionReader {
public:
  using SectionReader::SectionReader;

  // The section reader's status; what was parsed before a failure stays in
  // the record, and nothing is cleared first, so start from an empty record.
  Status read(CAT& cat);
};

}  // namespace Torvex::MPEG
