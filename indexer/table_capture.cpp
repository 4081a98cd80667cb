#include "indexer/table_capture.h"

#include "foundation/channel/block_writer.h"
#include "indexer/packetise.h"
#include "indexer/section_collector.h"
#include "media/mpeg/cat_reader.h"
#include "media/mpeg/cat_writer.h"
#include "media/mpeg/pat_reader.h"
#include "media/mpeg/pat_writer.h"
#include "media/mpeg/pmt_reader.h"
#include "media/mpeg/pmt_writer.h"

namespace Halvern::IndexGen {

namespace {

using Torvex::MPEG::SectionReader;

constexpr std::uint8_t STREAM_TYPE_MPEG2_VIDEO = 0x02;
constexpr std::uint8_t STREAM_TYPE_H264 = 0x1B;
constexpr std::uint8_t CA_DESCRIPTOR = 0x09;
// Pointer field, the longest section the writers make, and its CRC.
constexpr std::size_t MAX_WRITTEN_SECTION = 1 + Torvex::MPEG::SectionWriter::MAX_BUFFER + 4;

// The table as 188-byte packets: the first with the incoming packet's
// header fields and counter and payload_unit_start set, the others without
// PCR and flags, counting on. Empty when the writer refuses the table.
template <class TableWriter, class Table>
std::string packets_of(const Table& table, const Packet& incoming) {
  std::uint8_t bytes[MAX_WRITTEN_SECTION];
  Torvex::Channel::BlockWriter out(bytes, sizeof bytes);
  std::string packets;
  if (!TableWriter(out).write(table)) return packets;
  Packet header = incoming;
  header.payload_unit_start = true;
  std::uint32_t continuity = incoming.continuity;
  packetise(header, bytes, static_cast<std::size_t>(out.offset), continuity, packets);
  return packets;
}

}  // namespace

const char* stream_type_name(VideoType type) {
  switch (type) {
    case VideoType::MPEG2: return "MPEG-2";
    case VideoType::H264: return "H.264";
    default: return "Unknown";
  }
}

TableCapture::TableCapture(bool trim_pmt, std::uint16_t ca_pid) : trim(trim_pmt), ca(ca_pid) {}

bool TableCapture::read_pat(const Packet& packet) {
  Torvex::MPEG::PAT pat;
  if (collect_section<Torvex::MPEG::PATReader>(pat_section, packet, pat) != SectionReader::Status::VALID) return false;
  if (!pat.current) return true;
  pat.programs.erase(0);  // the network PID
  if (pat.programs.empty()) return true;
  const auto [number, pid] = *pat.programs.begin();
  if (pid == pmt) return true;
  pmt = pid;
  program = number;
  pat.programs = {{number, pid}};
  pat_packet = packets_of<Torvex::MPEG::PATWriter>(pat, packet);
  return true;
}

bool TableCapture::read_pmt(const Packet& packet) {
  Torvex::MPEG::PMT table;
  if (collect_section<Torvex::MPEG::PMTReader>(pmt_section, packet, table) != SectionReader::Status::VALID)
    return false;
  if (table.program_number != program) return true;
  clock = table.pcr_pid & NO_CLOCK;
  if (ca == 0) {
    for (const Torvex::MPEG::Descriptor& d : table.descriptors) {
      if (d.tag == CA_DESCRIPTOR && d.data.size() == 4) {
        ca = static_cast<std::uint16_t>((d.data[2] << 8 | d.data[3]) & 0x1FFF);
        break;
      }
    }
  }
  // The last video stream of the table is the one indexed; every video
  // stream stays in a trimmed PMT, and so does the CA stream.
  type = VideoType::NONE;
  std::vector<Torvex::MPEG::PMT::Stream> retained;
  for (const Torvex::MPEG::PMT::Stream& stream : table.streams) {
    const bool is_video = stream.stream_type == STREAM_TYPE_MPEG2_VIDEO || stream.stream_type == STREAM_TYPE_H264;
    if (is_video) {
      type = stream.stream_type == STREAM_TYPE_H264 ? VideoType::H264 : VideoType::MPEG2;
      video = stream.pid;
    }
    if (is_video || stream.pid == ca) retained.push_back(stream);
  }
  if (type == VideoType::NONE) return true;
  if (trim) {
    table.version = static_cast<std::uint8_t>((table.version + 1) % 32);
    table.pcr_pid = video;
    table.streams = std::move(retained);
  }
  pmt_packets = packets_of<Torvex::MPEG::PMTWriter>(table, packet);
  return true;
}

bool TableCapture::capture_cat(const Packet& packet) {
  Torvex::MPEG::CAT cat;
  if (collect_section<Torvex::MPEG::CATReader>(cat_section, packet, cat) != SectionReader::Status::VALID) return false;
  if (cat.current) cat_packets = packets_of<Torvex::MPEG::CATWriter>(cat, packet);
  return true;
}

// CA data in a section longer than one packet (a key list) is kept from
// the packet that starts the section up to the section's end; otherwise
// the last packet is kept.
void TableCapture::capture_ca(const Packet& packet) {
  if (packet.payload_unit_start) {
    ca_packet.clear();
    ca_needed = section_extent(packet);
    ca_collected = 0;
  } else if (ca_collected >= ca_needed) {
    ca_packet.clear();
    ca_needed = ca_collected = 0;
  }
  std::uint32_t continuity = packet.continuity;
  packetise(packet, continuity, ca_packet);
  ca_collected += packet.data.size();
}

std::size_t TableCapture::section_extent(const Packet& packet) {
  const Payload& data = packet.data;
  if (data.empty()) return 0;
  const std::size_t length_at = 1 + std::size_t{data[0]} + 1;
  if (length_at + 2 > data.size()) return 0;
  return length_at + 2 + ((std::size_t{data[length_at]} & 0x0F) << 8 | data[length_at + 1]);
}

void TableCapture::tables(std::string& out) const {
  out.clear();
  out += pat_packet;
  out += pmt_packets;
  out += cat_packets;
  out += ca_packet;
}

}  // namespace Halvern::IndexGen
