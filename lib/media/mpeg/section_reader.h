#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/channel/reader.h"
#include "media/mpeg/section.h"

namespace Torvex::MPEG {

// Reads one long-form table section from a contiguous channel: the pointer
// field, the section and its CRC-32. It does not assemble a section from
// several packets: over one packet's payload, a section that goes on in the
// next packet reads as INCOMPLETE. The table readers derive from it. Never
// throws and never logs; the section buffer is kept and reused.
// Thread contract: no lock; one thread at a time, with its channel.
class SectionReader {
public:
  enum class Status {
    INCOMPLETE,  // the data ran out, or the channel failed
    INVALID,     // section length out of range, CRC mismatch, or a body that does not parse
    VALID,
  };

  // The section lengths a long-form section can have: its five header
  // bytes after the length and the CRC, up to the 12-bit field's limit.
  static constexpr int MIN_LENGTH = 9;
  static constexpr int MAX_LENGTH = 4093;

  // The channel stays the caller's and must outlive the reader.
  explicit SectionReader(Torvex::Channel::Reader& in_) : in(in_) {}

  // Reads a section. Only VALID fills header; INVALID has set table_id.
  Status read(Section& header);

  // The section last read, from table_id to the last CRC byte (whole after
  // VALID).
  const std::vector<std::uint8_t>& bytes() const { return buffer; }

protected:
  // Where the body ends: the first CRC byte.
  size_t body_end() const { return buffer.size() - 4; }
  // The big-endian 16-bit field at `at`.
  unsigned field_16(size_t at) const { return static_cast<unsigned>(buffer[at] << 8 | buffer[at + 1]); }

  std::vector<std::uint8_t> buffer;

private:
  Torvex::Channel::Reader& in;
};

}  // namespace Torvex::MPEG
