// tsindexer's packet pipeline (packet cutting and resynchronisation, table
// capture, PCR timing, the MPEG-2 and H.264 access-point parsers, frame
// assembly and the HVI2 writer with a frame file) and the H.264 parameter
// set and SEI readers. The input's first byte chooses the video type and
// how the rest is fed: as a transport stream behind a PAT and a PMT that
// name the video, or as the video's elementary stream, cut into PES packets
// and video packets with a PCR now and then, so that the parsers see it
// whole; either way in two chunks, cut where the second byte says.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "foundation/channel/block_writer.h"
#include "indexer/h264_parser.h"
#include "indexer/index2/index_writer.h"
#include "indexer/index_generator.h"
#include "indexer/packetise.h"
#include "indexer/ts_pipeline.h"
#include "media/mpeg/pat_writer.h"
#include "media/mpeg/pmt_writer.h"
#include "support/scratch.h"

namespace {

using namespace Halvern::IndexGen;

constexpr std::uint16_t PMT_PID = 0x20;
constexpr std::uint16_t VIDEO_PID = 0x100;
constexpr std::size_t PES_DATA = 4096;  // elementary-stream bytes per PES

template <class Writer, class Table>
std::string section(const Table& table) {
  std::string bytes(1100, '\0');
  Torvex::Channel::BlockWriter out(bytes.data(), bytes.size());
  Writer(out).write(table);
  bytes.resize(static_cast<std::size_t>(out.offset));
  return bytes;
}

std::string packets(std::uint16_t pid, const std::string& payload, bool start, double pcr, std::uint32_t& continuity) {
  Packet header;
  header.pid = pid;
  header.payload_unit_start = start;
  header.pcr = pcr;
  std::string out;
  packetise(header, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(), continuity, out);
  return out;
}

std::string tables(bool h264) {
  Torvex::MPEG::PAT pat;
  pat.current = true;
  pat.programs = {{1, PMT_PID}};
  Torvex::MPEG::PMT pmt;
  pmt.program_number = 1;
  pmt.pcr_pid = VIDEO_PID;
  pmt.streams.push_back({static_cast<std::uint8_t>(h264 ? 0x1B : 0x02), VIDEO_PID, {}});
  std::uint32_t continuity = 0;
  std::string ts = packets(0, section<Torvex::MPEG::PATWriter>(pat), true, -1, continuity);
  continuity = 0;
  return ts + packets(PMT_PID, section<Torvex::MPEG::PMTWriter>(pmt), true, -1, continuity);
}

// PES packets of PES_DATA bytes each, each behind a header with a PTS, in
// video packets; the first packet of each PES carries a PCR 40 ms on.
std::string elementary_stream(const std::uint8_t* data, std::size_t size) {
  const std::string pes_header("\x00\x00\x01\xE0\x00\x00\x80\x80\x05\x21\x00\x01\x00\x01", 14);
  std::string ts;
  std::uint32_t continuity = 0;
  double pcr = 1.0;
  for (std::size_t at = 0; at < size; at += PES_DATA) {
    const std::size_t n = std::min(PES_DATA, size - at);
    ts += packets(VIDEO_PID, pes_header + std::string(reinterpret_cast<const char*>(data + at), n), true, pcr,
                  continuity);
    pcr += 0.04;
  }
  return ts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool h264 = data[0] & 1;
  const bool raw = data[0] & 2;
  const std::string nal = Fuzz::bytes_of(data + 2, size - 2);
  {
    H264Parser parser(true);
    parser.read_frame_num_length(nal);
    parser.read_recovery_point(nal);
  }
  const std::string stream = tables(h264) + (raw ? nal : elementary_stream(data + 2, size - 2)) + tables(h264);

  static const std::string index = Fuzz::scratch_dir() + "/index.hvi2";
  static const std::string frames = Fuzz::scratch_dir() + "/index.hvf";
  Halvern::Index2::IndexWriter writer((data[0] & 4) ? 1 : 0, 256);
  if (!writer.open(index, false, frames)) return 0;
  IndexGenerator::Settings settings;
  settings.dump = data[0] & 8;
  settings.pcr_only = data[0] & 16;
  settings.trim_pmt = data[0] & 32;
  settings.detail = true;
  std::ostringstream dump;
  IndexGenerator generator(writer, settings, dump);
  TSPipeline pipeline(0);
  pipeline.pipes.push_back(&generator);
  const std::size_t cut = stream.size() * data[1] / 256;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(stream.data());
  pipeline.feed(bytes, cut);
  pipeline.feed(bytes + cut, stream.size() - cut);
  pipeline.finish();
  generator.finish();
  writer.close();
  return 0;
}
