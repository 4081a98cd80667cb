/*
 * Builds H.264 NAL units field by field and picks units or SPS values out of existing streams.
 * H264Nal's field methods return the object, so calls chain in coded order until done closes the
 * unit and returns its bytes. Those bytes are raw; escape_nal is a separate step on the finished
 * string. traced_sps gets reference values from ffmpeg's output to compare with.
 */
#include "support/h264_units.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/command.h"

namespace TestSupport {

// The count includes the closing one: 3 gives 00 00 01, and 4 gives 00 00 00 01.
H264Nal::H264Nal(std::uint8_t header, int zeros) : bits(out) {
  for (int i = 0; i < zeros - 1; ++i) out.write_byte(0);
  out.write_byte(1);
  out.write_byte(header);
}

H264Nal& H264Nal::u(int n, std::uint32_t value) {
  bits.write_bits(n, value);
  return *this;
}

// Exp-Golomb: 4 becomes code 5 (101), so length is 2 and the bits are 00 1 01; 0 is the single bit
// 1. The sum is 64 bits wide so that adding one cannot wrap.
H264Nal& H264Nal::ue(std::uint32_t value) {
  const std::uint64_t code = std::uint64_t{value} + 1;
  int length = 0;
  while (code >> (length + 1)) ++length;
  bits.write_bits(length, 0);
  bits.write_bits(1, 1);
  bits.write_bits(length, static_cast<std::uint32_t>(code));  // the bits below the leading one
  return *this;
}

// Signed values alternate onto unsigned ones: 0, 1, -1, 2, -2 become 0, 1, 2, 3, 4.
H264Nal& H264Nal::se(std::int32_t value) {
  const std::int64_t v = value;
  return ue(static_cast<std::uint32_t>(v > 0 ? 2 * v - 1 : -2 * v));
}

// The filler has no zero byte, so it cannot form a start code.
std::string H264Nal::done(std::size_t filler) {
  bits.write_bit(1);
  bits.flush();
  return out.bytes + std::string(filler, '\xAA');
}

// 00 00 01 becomes 00 00 03 01. Bytes before `from` are copied and not counted, which keeps the
// start code intact.
std::string escape_nal(const std::string& raw, std::size_t from) {
  std::string out = raw.substr(0, from);
  int zeros = 0;
  for (std::size_t i = from; i < raw.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(raw[i]);
    if (zeros >= 2 && b <= 3) {
      out += '\x03';
      zeros = 0;
    }
    out += raw[i];
    // The current byte counts after an insertion too, so four zeros become 00 00 03 00 00.
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::vector<std::string> nal_units(const std::string& stream, std::uint8_t type) {
  const std::string start("\x00\x00\x01", 3);
  std::vector<std::string> units;
  for (std::size_t at = stream.find(start); at != std::string::npos;) {
    // With a four-byte start code the match begins at its second zero; the first zero stays at the
    // end of the unit before.
    const std::size_t next = stream.find(start, at + 3);
    if (at + 3 < stream.size() && (stream[at + 3] & 0x1F) == type)
      units.push_back(stream.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return units;
}

std::map<std::string, std::uint64_t> traced_sps(const std::string& path) {
  std::string output;
  // The tracer prints every header before the null muxer's set-up can
  // fail on a file of parameter sets alone, so the status is not checked.
  run_command("ffmpeg -hide_banner -f h264 -i '" + path + "' -c copy -bsf:v trace_headers -f null -", output);
  std::map<std::string, std::uint64_t> sps;
  bool in_sps = false;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t tag = line.find("[trace_headers");
    if (tag == std::string::npos) continue;
    // A header's title, or a field: "40   log2_max_frame_num_minus4   1 = 0".
    const std::string text = line.substr(line.find(']', tag) + 1);
    std::istringstream fields(text);
    std::string position, name, bits, equals;
    std::uint64_t value = 0;
    if (!(fields >> position)) continue;
    // A first word that isn't a number marks a title; the next title after the SPS's ends the
    // loop.
    if (position.find_first_not_of("0123456789") != std::string::npos) {
      if (in_sps) break;  // the first SPS is whole
      in_sps = text.find("Sequence Parameter Set") != std::string::npos;
      continue;
    }
    if (in_sps && fields >> name >> bits >> equals >> value && equals == "=") sps[name] = value;
  }
  if (sps.empty()) ADD_FAILURE() << "ffmpeg traced no SPS in " << path << ":\n" << output;
  return sps;
}

}  // namespace TestSupport
