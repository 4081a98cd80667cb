/*
 * Builds and sends a section from a buffer that holds everything but the CRC. start sizes the
 * buffer and sets the extension, the caller fills the body, and write completes the header and
 * computes the CRC last, over the finished bytes.
 */
#include "media/mpeg/section_writer.h"

#include <algorithm>

namespace Torvex::MPEG {

bool SectionWriter::write(const Section& header) {
  if (buffer.size() < HEADER_LENGTH || buffer.size() > MAX_BUFFER || header.version > Section::MAX_VERSION)
    return false;
  // The length counts the bytes after itself and the four CRC bytes.
  const size_t length = buffer.size() + 1;
  buffer[0] = header.table_id;
  // section_syntax_indicator 1, a zero bit, two reserved ones.
  buffer[1] = static_cast<std::uint8_t>(0xB0 | (length >> 8 & 0x0F));
  // A full buffer of 1025 bytes has length 1026, or 0x402, giving 0xB4 and 0x02 in bytes 1 and 2.
  buffer[2] = static_cast<std::uint8_t>(length);
  buffer[5] = static_cast<std::uint8_t>(0xC0 | header.version << 1 | (header.current ? 1 : 0));
  buffer[6] = header.section_number;
  buffer[7] = header.last_section_number;
  try {
    // The pointer field lies outside the section and its CRC.
    out.write_byte(0);
    out.basic_write(buffer.data(), buffer.size());
    out.write_nbo_32(Section::crc(buffer.data(), buffer.size()));
    return true;
  } catch (const Torvex::Channel::Error&) {
    return false;
  }
}

bool SectionWriter::write_private(const PrivateSection& section) {
  if (!start(0xFFFF, section.data.size())) return false;
  std::copy(section.data.begin(), section.data.end(), buffer.begin() + HEADER_LENGTH);
  return write(section);
}

bool SectionWriter::start(std::uint16_t extension, size_t body) {
  // Comparing against the difference keeps a huge body from overflowing the sum.
  if (body > MAX_BUFFER - HEADER_LENGTH) return false;
  buffer.assign(HEADER_LENGTH + body, 0);
  set_16(3, extension);
  return true;
}

void SectionWriter::set_16(size_t at, unsigned value) {
  buffer[at] = static_cast<std::uint8_t>(value >> 8);
  buffer[at + 1] = static_cast<std::uint8_t>(value);
}

}  // namespace Torvex::MPEG
