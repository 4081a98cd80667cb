#pragma once

#include "media/mpeg/pmt.h"
#include "media/mpeg/section_reader.h"

namespace Torvex::MPEG {

// Reads a PMT section. Thread contract: as SectionReader.
class PMTReader : public SectionReader {
public:
  using SectionReader::SectionReader;

  // The section reader's status; what was parsed before a failure stays in
  // the record, and nothing is cleared first, so start from an empty record.
  Status read(PMT& pmt);
};

}  // namespace Torvex::MPEG
