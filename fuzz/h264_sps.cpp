// The H.264 SPS reader on the bytes after an SPS's NAL header byte, as the
// indexer reads it for the width of frame_num and the server's splice
// look-ahead for the length of a picture. A unit's payload, escaped anew,
// reads back the same, and so does the SPS in it; the indexer takes the
// width the reader found.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "indexer/h264_parser.h"
#include "media/h264/rbsp_reader.h"
#include "media/h264/sps_reader.h"
#include "media/splice_scan.h"

namespace {

using Torvex::H264::RBSPReader;
using Torvex::H264::SPS;
using Torvex::H264::SPSReader;

std::string payload_of(const std::string& nal) {
  RBSPReader in(nal.data(), nal.size());
  std::string out;
  std::uint8_t b = 0;
  while (in.try_read(&b, 1)) out += static_cast<char>(b);
  return out;
}

// Emulation prevention as an encoder inserts it.
std::string escape(const std::string& payload) {
  std::string out;
  int zeros = 0;
  for (char c : payload) {
    const auto b = static_cast<std::uint8_t>(c);
    if (zeros >= 2 && b <= 3) {
      out += '\x03';
      zeros = 0;
    }
    out += c;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

bool read(const std::string& nal, SPS& sps) {
  RBSPReader in(nal.data(), nal.size());
  return SPSReader(in).read(sps);
}

bool same(const SPS& a, const SPS& b) {
  return a.profile == b.profile && a.log2_max_frame_num == b.log2_max_frame_num &&
         a.num_units_in_tick == b.num_units_in_tick && a.time_scale == b.time_scale &&
         a.fixed_frame_rate == b.fixed_frame_rate;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string nal(reinterpret_cast<const char*>(data), size);
  SPS sps;
  const bool found = read(nal, sps);
  if (found && (sps.log2_max_frame_num < 4 || sps.log2_max_frame_num > 16)) std::abort();

  const std::string payload = payload_of(nal);
  const std::string escaped = escape(payload);
  if (payload_of(escaped) != payload) std::abort();
  SPS again;
  if (read(escaped, again) != found || (found && !same(again, sps))) std::abort();

  Halvern::IndexGen::H264Parser parser(false);
  if (parser.read_frame_num_length(std::string("\x00\x00\x00\x01\x67", 5) + nal) !=
      (found ? sps.log2_max_frame_num : 0))
    std::abort();

  const std::string stream = std::string("\x00\x00\x01\x67", 4) + nal;
  const std::uint32_t ticks =
      Halvern::Streamer::SpliceScan::frame_ticks(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size());
  if (ticks >= 90000) std::abort();
  return 0;
}
