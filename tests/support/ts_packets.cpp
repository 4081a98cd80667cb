#include "support/ts_packets.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "foundation/channel/block_reader.h"
#include "foundation/channel/block_writer.h"
#include "media/mpeg/clock.h"
#include "media/mpeg/pat_reader.h"
#include "media/mpeg/pat_writer.h"
#include "media/mpeg/pes_packet.h"
#include "media/mpeg/pes_writer.h"
#include "media/mpeg/pmt_reader.h"
#include "media/mpeg/pmt_writer.h"
#include "media/mpeg/ts_reader.h"
#include "media/mpeg/ts_writer.h"

namespace TestSupport {
namespace {

using Torvex::Channel::BlockReader;
using Torvex::Channel::BlockWriter;

// Where the payload starts, or 188 when the header does not read.
std::size_t payload_at(const std::uint8_t* packet, Torvex::MPEG::TSPacket& header) {
  BlockReader in(packet, 188);
  int length = 0;
  if (!Torvex::MPEG::TSReader(in).read(header, length)) return 188;
  return 188 - static_cast<std::size_t>(length);
}

template <class Writer, class Table>
TsPacket table_packet(std::uint16_t pid, const Table& table, int cc) {
  std::uint8_t section[184];
  std::fill(std::begin(section), std::end(section), 0xFF);
  BlockWriter out(section, sizeof section);
  Writer(out).write(table);
  return ts_packet(pid, cc, -1, std::string(std::begin(section), std::end(section)), true);
}

std::int64_t stamp_ticks(const std::uint8_t* packet, bool dts) {
  Torvex::MPEG::TSPacket header;
  const std::size_t at = payload_at(packet, header);
  if (at + 14 > 188 || !header.payload_unit_start) return -1;
  const std::uint8_t* pes = packet + at;
  if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1) return -1;
  const unsigned flags = pes[7] >> 6;
  if (dts ? flags != 3 : (flags & 2) == 0) return -1;
  if (dts && at + 19 > 188) return -1;
  return static_cast<std::int64_t>(Torvex::MPEG::decode_time_stamp(pes + (dts ? 14 : 9)));
}

std::string hex_pid(unsigned pid) {
  std::ostringstream text;
  text << "0x" << std::hex << pid;
  return text.str();
}

}  // namespace

TsPacket ts_packet(std::uint16_t pid, int cc, double pcr, const std::string& payload, bool unit_start) {
  TsPacket packet{};
  Torvex::MPEG::TSPacket header;
  header.pid = pid;
  header.pcr = pcr;
  header.payload_unit_start = unit_start;
  BlockWriter out(packet.data(), packet.size());
  int length = static_cast<int>(payload.size());
  Torvex::MPEG::TSWriter(out).write_packet(header, reinterpret_cast<const std::uint8_t*>(payload.data()), length, cc);
  return packet;
}

std::string pes_header(std::uint8_t stream_id, double pts, double dts, int payload_length) {
  Torvex::MPEG::PESPacket pes;
  const bool video = (stream_id & 0xF0) == 0xE0;
  pes.type = video ? Torvex::MPEG::PESPacket::Type::VIDEO : Torvex::MPEG::PESPacket::Type::AUDIO;
  pes.stream_number = static_cast<std::uint8_t>(stream_id & (video ? 0x0F : 0x1F));
  pes.pts = pts;
  pes.dts = dts;
  std::uint8_t bytes[64];
  BlockWriter out(bytes, sizeof bytes);
  Torvex::MPEG::PESWriter(out).write(pes, payload_length);
  // The writer gives other streams no optional header; theirs is audio's.
  bytes[3] = stream_id;
  return std::string(bytes, bytes + out.offset);
}

std::string adts_frame(int length, int blocks) {
  std::string frame(static_cast<std::size_t>(length), '\0');
  frame[0] = '\xFF';
  frame[1] = '\xF1';                              // MPEG-4, layer 0, no CRC
  frame[2] = static_cast<char>(1 << 6 | 3 << 2);  // AAC LC, 48 kHz
  frame[3] = static_cast<char>(0x80 | length >> 11);
  frame[4] = static_cast<char>(length >> 3);
  frame[5] = static_cast<char>((length & 7) << 5 | 0x1F);
  frame[6] = static_cast<char>(0xFC | (blocks - 1));
  return frame;
}

std::string ac3_frame(std::uint32_t fields, int length) {
  std::string frame(static_cast<std::size_t>(length), '\0');
  frame[0] = '\x0B';
  frame[1] = '\x77';
  for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(2 + i)] = static_cast<char>(fields >> (24 - 8 * i));
  return frame;
}

TsPacket pat_packet(const Torvex::MPEG::PAT& pat, int cc) { return table_packet<Torvex::MPEG::PATWriter>(0, pat, cc); }

TsPacket pmt_packet(std::uint16_t pid, const Torvex::MPEG::PMT& pmt, int cc) {
  return table_packet<Torvex::MPEG::PMTWriter>(pid, pmt, cc);
}

std::int64_t pcr_ticks(const std::uint8_t* packet) {
  Torvex::MPEG::TSPacket header;
  payload_at(packet, header);
  return header.pcr < 0 ? -1 : static_cast<std::int64_t>(header.pcr * Torvex::MPEG::PCR_RATE + 0.5);
}

std::int64_t pts_ticks(const std::uint8_t* packet) { return stamp_ticks(packet, false); }
std::int64_t dts_ticks(const std::uint8_t* packet) { return stamp_ticks(packet, true); }
int continuity_counter(const std::uint8_t* packet) { return packet[3] & 0x0F; }

TsInspection inspect_ts(const std::string& bytes) {
  TsInspection seen;
  std::map<unsigned, int> last_cc;
  std::map<unsigned, std::pair<int, std::vector<std::uint8_t>>> last_table;  // pid -> version, section
  std::set<unsigned> pmt_pids;
  for (std::size_t at = 0; at + 188 <= bytes.size(); at += 188) {
    const auto* packet = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
    if (packet[0] != 0x47) break;
    const std::size_t index = seen.packets++;
    const unsigned pid = (packet[1] & 0x1Fu) << 8 | packet[2];
    const bool adaptation = packet[3] & 0x20;
    const bool payload = packet[3] & 0x10;
    if (adaptation && packet[4] != 0 && (packet[5] & 0x80)) ++seen.discontinuity_flags;
    if (pid != 0x1FFF) {
      const int cc = continuity_counter(packet);
      const auto last = last_cc.find(pid);
      if (last != last_cc.end()) {
        const int expected = payload ? (last->second + 1) & 0x0F : last->second;
        if (cc != expected)
          seen.continuity_errors.push_back("pid " + hex_pid(pid) + " packet " + std::to_string(index) + ": expected " +
                                           std::to_string(expected) + ", got " + std::to_string(cc));
      }
      last_cc[pid] = cc;
    }
    if (const std::int64_t pcr = pcr_ticks(packet); pcr >= 0)
      seen.pcrs.push_back({index, static_cast<double>(pcr) / Torvex::MPEG::PCR_RATE});

    if (!(packet[1] & 0x40) || (pid != 0 && !pmt_pids.count(pid))) continue;
    Torvex::MPEG::TSPacket header;
    const std::size_t start = payload_at(packet, header);
    BlockReader in(packet + start, 188 - start);
    int version = -1;
    std::vector<std::uint8_t> section;
    if (pid == 0) {
      Torvex::MPEG::PAT pat;
      Torvex::MPEG::PATReader reader(in);
      if (reader.read(pat) != Torvex::MPEG::SectionReader::Status::VALID) continue;
      for (const auto& [number, pmt_pid] : pat.programs)
        if (number != 0) pmt_pids.insert(pmt_pid);
      version = pat.version;
      section = reader.bytes();
    } else {
      Torvex::MPEG::PMT pmt;
      Torvex::MPEG::PMTReader reader(in);
      if (reader.read(pmt) != Torvex::MPEG::SectionReader::Status::VALID) continue;
      version = pmt.version;
      section = reader.bytes();
    }
    auto& [last_version, last_section] = last_table[pid];
    if (last_section.empty() || version != last_version) {
      if (pid == 0)
        seen.pat_versions.push_back(version);
      else
        seen.pmt_versions[static_cast<int>(pid)].push_back(version);
    } else if (section != last_section) {
      seen.unannounced_changes.push_back("pid " + hex_pid(pid) + " packet " + std::to_string(index));
    }
    last_version = version;
    last_section = section;
  }
  return seen;
}

}  // namespace TestSupport
