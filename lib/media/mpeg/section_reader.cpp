/*
 * Pulls one section off the channel and checks it before its header is trusted. The first three
 * bytes give the length, which sizes the rest of the read, and the CRC must match before version
 * and section numbers reach the record.
 */
#include "media/mpeg/section_reader.h"

namespace Torvex::MPEG {

SectionReader::Status SectionReader::read(Section& header) {
  try {
    const std::uint8_t pointer = in.read_byte();
    in.skip(pointer);
    buffer.resize(3);
    in.read(buffer.data(), 3);
    header.table_id = buffer[0];
    const int length = (buffer[1] & 0x0F) << 8 | buffer[2];
    // Shorter sections would end before the header fields that follow.
    if (length < MIN_LENGTH || length > MAX_LENGTH) return Status::INVALID;
    buffer.resize(3 + static_cast<size_t>(length));
    in.read(buffer.data() + 3, static_cast<size_t>(length));
  } catch (const Torvex::Channel::Error&) {
    return Status::INCOMPLETE;
  }
  // A length of at least 9 puts end at 8 or more, so header bytes 5-7 lie before the CRC.
  const size_t end = body_end();
  const std::uint32_t stored = static_cast<std::uint32_t>(buffer[end]) << 24 | field_16(end + 1) << 8 | buffer[end + 3];
  if (Section::crc(buffer.data(), end) != stored) return Status::INVALID;

  header.version = buffer[5] >> 1 & 0x1F;
  header.current = buffer[5] & 1;
  header.section_number = buffer[6];
  header.last_section_number = buffer[7];
  return Status::VALID;
}

}  // namespace Torvex::MPEG
