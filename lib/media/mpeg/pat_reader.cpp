#include "media/mpeg/pat_reader.h"

namespace Torvex::MPEG {

SectionReader::Status PATReader::read(PAT& pat) {
  const Status status = SectionReader::read(pat);
  if (status != Status::VALID) return status;
  pat.transport_stream_id = static_cast<std::uint16_t>(field_16(3));
  // Trailing bytes that make no whole entry are ignored; a later entry for
  // the same program replaces an earlier one.
  for (size_t at = 8; at + 4 <= body_end(); at += 4)
    pat.programs[static_cast<std::uint16_t>(field_16(at))] = static_cast<std::uint16_t>(field_16(at + 2) & 0x1FFF);
  return Status::VALID;
}

}  // namespace Torvex::MPEG
