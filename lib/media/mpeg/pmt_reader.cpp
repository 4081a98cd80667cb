/*
 * Parses a program map table on top of a checked section. SectionReader::read loads the buffer and
 * verifies length and CRC; the body is then walked by byte offset, program descriptors first and
 * stream entries up to the CRC after them.
 */
#include "media/mpeg/pmt_reader.h"

#include "media/mpeg/descriptor_reader.h"

namespace Torvex::MPEG {

namespace {

constexpr size_t PROGRAM_INFO_AT = 12;
constexpr size_t STREAM_HEADER_LENGTH = 5;

}  // namespace

SectionReader::Status PMTReader::read(PMT& pmt) {
  const Status status = SectionReader::read(pmt);
  if (status != Status::VALID) return status;
  // Every length inside the body is held to the body: a loop that ran into
  // the CRC would read its bytes as descriptors.
  const size_t end = body_end();
  // The shortest section the base accepts is 12 bytes, which puts body_end at 8, so bytes 8-11
  // would be the CRC and not the two fields read below.
  if (end < PROGRAM_INFO_AT) return Status::INVALID;
  pmt.program_number = static_cast<std::uint16_t>(field_16(3));
  pmt.pcr_pid = static_cast<std::uint16_t>(field_16(8) & 0x1FFF);
  const size_t program_info_length = field_16(10) & 0xFFF;
  if (PROGRAM_INFO_AT + program_info_length > end) return Status::INVALID;
  DescriptorReader::read_loop(buffer.data() + PROGRAM_INFO_AT, program_info_length, pmt.descriptors);

  // Each pass advances at least 5 bytes, so the loop ends; a tail of 1 to 4 bytes is INVALID.
  for (size_t at = PROGRAM_INFO_AT + program_info_length; at < end;) {
    if (at + STREAM_HEADER_LENGTH > end) return Status::INVALID;
    PMT::Stream stream;
    stream.stream_type = buffer[at];
    stream.pid = static_cast<std::uint16_t>(field_16(at + 1) & 0x1FFF);
    const size_t info_length = field_16(at + 3) & 0xFFF;
    at += STREAM_HEADER_LENGTH;
    if (at + info_length > end) return Status::INVALID;
    DescriptorReader::read_loop(buffer.data() + at, info_length, stream.descriptors);
    pmt.streams.push_back(std::move(stream));
    at += info_length;
  }
  return Status::VALID;
}

}  // namespace Torvex::MPEG
