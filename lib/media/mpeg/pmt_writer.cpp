/*
 * Serializes a program map table in two passes. The first checks the PIDs and adds up the
 * descriptor lengths, so nothing is built for a table that cannot be written; the second fills the
 * buffer that start has sized, and SectionWriter::write adds the remaining header bytes and sends
 * it.
 */
#include "media/mpeg/pmt_writer.h"

#include "media/mpeg/descriptor_writer.h"
#include "media/mpeg/ts_packet.h"

namespace Torvex::MPEG {

namespace {

constexpr size_t STREAM_HEADER_LENGTH = 5;

// Reserved bits above the PIDs and the 12-bit loop lengths.
constexpr unsigned PID_RESERVED = 0xE000;
constexpr unsigned LENGTH_RESERVED = 0xF000;

}  // namespace

bool PMTWriter::write(const PMT& pmt) {
  if (pmt.pcr_pid > TSPacket::MAX_PID) return false;
  size_t program_info_length = 0;
  if (!DescriptorWriter::loop_length(pmt.descriptors, program_info_length)) return false;
  // The 4 covers the PCR PID and the program info length. With 6 bytes of program descriptors and
  // one stream holding 3, body is 4 + 6 + 5 + 3 = 18.
  size_t body = 4 + program_info_length;
  for (const PMT::Stream& stream : pmt.streams) {
    size_t info_length = 0;
    if (stream.pid > TSPacket::MAX_PID || !DescriptorWriter::loop_length(stream.descriptors, info_length)) return false;
    body += STREAM_HEADER_LENGTH + info_length;
  }
  if (!start(pmt.program_number, body)) return false;

  set_16(8, PID_RESERVED | pmt.pcr_pid);
  set_16(10, LENGTH_RESERVED | static_cast<unsigned>(program_info_length));
  size_t at = 12;
  DescriptorWriter::write_loop(pmt.descriptors, buffer.data() + at, program_info_length);
  at += program_info_length;
  for (const PMT::Stream& stream : pmt.streams) {
    size_t info_length = 0;
    // The result needs no check, as the first pass had the same call succeed.
    DescriptorWriter::loop_length(stream.descriptors, info_length);
    buffer[at] = stream.stream_type;
    set_16(at + 1, PID_RESERVED | stream.pid);
    set_16(at + 3, LENGTH_RESERVED | static_cast<unsigned>(info_length));
    at += STREAM_HEADER_LENGTH;
    DescriptorWriter::write_loop(stream.descriptors, buffer.data() + at, info_length);
    at += info_length;
  }
  return SectionWriter::write(pmt);
}

}  // namespace Torvex::MPEG
