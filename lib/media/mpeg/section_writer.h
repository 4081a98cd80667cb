#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/channel/writer.h"
#include "media/mpeg/private_section.h"
#include "media/mpeg/section.h"

namespace Torvex::MPEG {

// Writes one long-form table section to a channel: the pointer field 0, the
// section and its CRC-32. The table writers derive from it: they fill the
// section buffer and leave the header bytes to write. Never throws and never
// logs; the section buffer is kept and reused.
// Thread contract: no lock; one thread at a time, with its channel.
class SectionWriter {
public:
  // The most bytes a section may have before its CRC (a section length of
  // up to 1026).
  static constexpr size_t MAX_BUFFER = 1025;
  static constexpr size_t HEADER_LENGTH = 8;

  // The channel stays the caller's and must outlive the writer.
  explicit SectionWriter(Torvex::Channel::Writer& out_) : out(out_) {}

  // Writes the section held in bytes(): the caller (or a table writer) has
  // filled its table_id_extension (bytes 3-4) and its body (from byte 8);
  // this sets table_id, the length and bytes 5-7 from header. False, writing
  // nothing, when the section is shorter than its header, longer than
  // MAX_BUFFER, or its version does not fit 5 bits; false too when the
  // channel fails, possibly part-way.
  bool write(const Section& header);
  // Writes section's data as the body of a private section whose
  // table_id_extension is 0xFFFF. Fails as write.
  bool write_private(const PrivateSection& section);

  // The section buffer, from table_id up to the CRC.
  std::vector<std::uint8_t>& bytes() { return buffer; }

protected:
  // Makes the buffer the header and `body` bytes long, with bytes 3-4 set to
  // `extension`. False when the section would be too long to write; the
  // buffer is then left as it was.
  bool start(std::uint16_t extension, size_t body);
  // Sets the big-endian 16-bit field at `at`.
  void set_16(size_t at, unsigned value);

  std::vector<std::uint8_t> buffer;

private:
  Torvex::Channel::Writer& out;
};

}  // namespace Torvex::MPEG
