/*
 * Builds 188-byte transport packets with the codec's writers and reads them back with its readers.
 * ts_packet is the base of the building side: the table packets and the private track go through
 * it, with pes_header giving the start of a PES payload. On the reading side, payload_at finds the
 * payload and read_pes_start goes on into the PES header. inspect_ts walks a run and learns the
 * PMT PIDs from the PATs it meets, so a PAT has to come before its PMTs. with_private_track joins
 * both sides, planning from the clip before it overwrites packets in a copy.
 */
#include "support/ts_packets.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>

#include "foundation/channel/block_reader.h"
#include "foundation/channel/block_writer.h"
#include "media/mpeg/clock.h"
#include "media/mpeg/pat_reader.h"
#include "media/mpeg/pat_writer.h"
#include "media/mpeg/pes_packet.h"
#include "media/mpeg/pes_reader.h"
#include "media/mpeg/pes_writer.h"
#include "media/mpeg/pmt_reader.h"
#include "media/mpeg/pmt_writer.h"
#include "media/mpeg/ts_reader.h"
#include "media/mpeg/ts_writer.h"

namespace TestSupport {
namespace {

using Torvex::Channel::BlockReader;
using Torvex::Channel::BlockWriter;

constexpr std::uint8_t PRIVATE_STREAM_1 = 0xBD;
constexpr std::uint16_t NULL_PID = 0x1FFF;
constexpr double STAMP_RATE = 90000.0;

// Where the payload starts, or 188 when the header does not read.
std::size_t payload_at(const std::uint8_t* packet, Torvex::MPEG::TSPacket& header) {
  // The payload runs to the packet's end, so 184 bytes left mean that it starts at byte 4. A
  // caller that gets 188 makes an empty reader from it, and the table then fails to read.
  BlockReader in(packet, 188);
  int length = 0;
  if (!Torvex::MPEG::TSReader(in).read(header, length)) return 188;
  return 188 - static_cast<std::size_t>(length);
}

template <class Writer, class Table>
TsPacket table_packet(std::uint16_t pid, const Table& table, int cc) {
  // 184 bytes are what a packet holds after its 4-byte header, so the payload needs no adaptation
  // field. The fill comes before the write, so that what the table leaves free is stuffing; the
  // table must fit.
  std::uint8_t section[184];
  std::fill(std::begin(section), std::end(section), 0xFF);
  BlockWriter out(section, sizeof section);
  Writer(out).write(table);
  return ts_packet(pid, cc, -1, std::string(std::begin(section), std::end(section)), true);
}

std::string hex_pid(unsigned pid) {
  std::ostringstream text;
  text << "0x" << std::hex << pid;
  return text.str();
}

}  // namespace

// Nothing here checks that the payload fits, so the caller keeps it to 184 bytes without a PCR, or
// 176 with one, whose adaptation field takes 8.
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

// Ids 0xE0 to 0xEF are written as video and the rest as audio, and the id itself is put in
// afterwards: 0xBD goes in as audio number 0x1D, then byte 3, after the 00 00 01 start code,
// becomes 0xBD.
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
  // The 13-bit length (7 to 8191) is spread over three bytes: 300 gives 0 here, 0x25 in the next
  // and 4 << 5 in the one after. The 0x80 belongs to channel configuration 2, stereo.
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
  // The half tick rounds to the nearest: seconds times the rate can come out just under a whole
  // tick, and the cast alone would lose it.
  return header.pcr < 0 ? -1 : static_cast<std::int64_t>(header.pcr * Torvex::MPEG::PCR_RATE + 0.5);
}

bool read_pes_start(const std::uint8_t* packet, PesStart& start) {
  if (!(packet[1] & 0x40)) return false;  // a quick test, as most packets start nothing
  BlockReader in(packet, 188);
  Torvex::MPEG::TSPacket header;
  int length = 0;
  if (!Torvex::MPEG::TSReader(in).read(header, length) || !header.payload_unit_start || length <= 0) return false;
  Torvex::MPEG::PESPacket pes;
  int payload_length = 0;
  if (!Torvex::MPEG::PESReader(in).read(pes, payload_length)) return false;
  // The codec splits a video or audio id into type and number, joined again here: video 1 is 0xE1.
  // For other streams the number is taken as the whole id.
  switch (pes.type) {
    case Torvex::MPEG::PESPacket::Type::VIDEO: start.stream_id = 0xE0 | pes.stream_number; break;
    case Torvex::MPEG::PESPacket::Type::AUDIO: start.stream_id = 0xC0 | pes.stream_number; break;
    case Torvex::MPEG::PESPacket::Type::OTHER: start.stream_id = pes.stream_number; break;
  }
  // Read as ticks over the rate, so back exactly.
  start.pts = pes.pts < 0 ? -1 : std::llround(pes.pts * STAMP_RATE);
  start.dts = pes.dts < 0 ? -1 : std::llround(pes.dts * STAMP_RATE);
  return true;
}

std::int64_t pts_ticks(const std::uint8_t* packet) {
  PesStart start;
  return read_pes_start(packet, start) ? start.pts : -1;
}

std::int64_t dts_ticks(const std::uint8_t* packet) {
  PesStart start;
  return read_pes_start(packet, start) ? start.dts : -1;
}

int continuity_counter(const std::uint8_t* packet) { return packet[3] & 0x0F; }

TsInspection inspect_ts(const std::string& bytes) {
  TsInspection seen;
  std::map<unsigned, int> last_cc;
  std::map<unsigned, std::pair<int, std::vector<std::uint8_t>>> last_table;  // pid -> version, section
  // Filled from the PATs as the walk goes, so a PMT that comes before its PAT is passed over.
  std::set<unsigned> pmt_pids;
  for (std::size_t at = 0; at + 188 <= bytes.size(); at += 188) {
    const auto* packet = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
    if (packet[0] != 0x47) break;
    const std::size_t index = seen.packets++;
    const unsigned pid = (packet[1] & 0x1Fu) << 8 | packet[2];
    const bool adaptation = packet[3] & 0x20;
    const bool payload = packet[3] & 0x10;
    // With a field length of 0 there is no flags byte, and packet[5] is not one.
    if (adaptation && packet[4] != 0 && (packet[5] & 0x80)) ++seen.discontinuity_flags;
    if (pid != 0x1FFF) {
      const int cc = continuity_counter(packet);
      const auto last = last_cc.find(pid);
      if (last != last_cc.end()) {
        // The counter moves on only with a payload: after 15, a packet with one must carry 0, and
        // one without must carry 15 again. A packet sent twice, or a jump under the discontinuity
        // flag, is reported too.
        const int expected = payload ? (last->second + 1) & 0x0F : last->second;
        if (cc != expected)
          seen.continuity_errors.push_back("pid " + hex_pid(pid) + " packet " + std::to_string(index) + ": expected " +
                                           std::to_string(expected) + ", got " + std::to_string(cc));
      }
      // Going on from the counter that came, not the one expected, makes one gap one error.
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
      for (const auto& stream : pmt.streams) seen.stream_types[stream.pid] = stream.stream_type;
    }
    // A PID's first table finds a new entry, marked by its empty section. Comparing versions alone
    // would miss a first version 0, which is also the entry's initial value.
    auto& [last_version, last_section] = last_table[pid];
    if (last_section.empty() || version != last_version) {
      if (pid == 0)
        seen.pat_versions.push_back(version);
      else
        seen.pmt_versions[static_cast<int>(pid)].push_back(version);
    } else if (section != last_section) {
      seen.unannounced_changes.push_back("pid " + hex_pid(pid) + " packet " + std::to_string(index));
    }
    // Stored after an unannounced change too, so that repeats of the new bytes are not reported
    // again.
    last_version = version;
    last_section = section;
  }
  return seen;
}

// Finds the video's PES starts and the null packets, picks a null packet for each stamp, then
// overwrites those and the PMTs in place, so that no packet moves.
std::string with_private_track(const std::string& clip, double period) {
  struct VideoPes {
    std::size_t packet;
    std::int64_t pts, dts;
  };
  std::vector<VideoPes> video;
  std::vector<std::size_t> nulls;
  unsigned video_pid = NULL_PID;
  const std::size_t packets = clip.size() / 188;
  for (std::size_t i = 0; i < packets; ++i) {
    const auto* packet = reinterpret_cast<const std::uint8_t*>(clip.data() + i * 188);
    const unsigned pid = (packet[1] & 0x1Fu) << 8 | packet[2];
    if (pid == NULL_PID) nulls.push_back(i);
    PesStart pes;
    if (!read_pes_start(packet, pes) || (pes.stream_id & 0xF0) != 0xE0 || pes.pts < 0) continue;
    if (video_pid == NULL_PID) video_pid = pid;
    if (pid == video_pid) video.push_back({i, pes.pts, pes.dts < 0 ? pes.pts : pes.dts});
  }
  const TsInspection seen = inspect_ts(clip);
  if (video.empty() || seen.stream_types.empty()) return "";
  // The map is ordered by PID, so this is one above the highest stream: 0x100 and 0x101 give
  // 0x102.
  const auto track_pid = static_cast<std::uint16_t>(seen.stream_types.rbegin()->first + 1);

  // Each stamp goes with the pictures decoded at its time, so that a
  // receiver buffers it as long as them.
  const auto [first, last] =
      std::minmax_element(video.begin(), video.end(), [](auto& a, auto& b) { return a.pts < b.pts; });
  // A period of 0.04 s is 3600 ticks. The bounds are the lowest and highest PTS, which need not be
  // the first and last PES, as pictures can be sent out of display order.
  const auto step = static_cast<std::int64_t>(std::lround(period * STAMP_RATE));
  std::map<std::size_t, std::int64_t> stamps;  // by null packet
  std::size_t v = 0;
  auto free = nulls.begin();
  for (std::int64_t stamp = first->pts; stamp <= last->pts; stamp += step) {
    while (v < video.size() && video[v].dts < stamp) ++v;
    // The last pictures shown can have PTSs past the last DTS, and no PES is left for such stamps.
    if (v == video.size()) break;
    // Searched from the place after the last one used, so that two stamps never share a null
    // packet.
    free = std::lower_bound(free, nulls.end(), video[v].packet);
    // A muxer flushes its last pictures without a pause.
    if (free == nulls.end()) break;
    stamps[*free++] = stamp;
  }
  if (stamps.empty()) return "";

  std::string out = clip;
  const auto put = [&out](std::size_t at, const TsPacket& packet) {
    std::copy(packet.begin(), packet.end(), out.begin() + static_cast<long>(at * 188));
  };
  // The map is ordered by packet, so the counter rises in stream order and wraps from 15 to 0, as
  // inspect_ts expects.
  int cc = 0;
  for (const auto& [at, stamp] : stamps) {
    const std::string data = "private data at " + std::to_string(stamp);
    // Half a tick over, as the writer truncates.
    const double seconds = (static_cast<double>(stamp) + 0.5) / STAMP_RATE;
    put(at, ts_packet(track_pid, cc, -1,
                      pes_header(PRIVATE_STREAM_1, seconds, -1, static_cast<int>(data.size())) + data, true));
    cc = (cc + 1) & 0x0F;
  }
  // A rebuilt PMT keeps its version and counter. As all the valid ones get the track, the table
  // does not change midway and needs no new version.
  for (std::size_t i = 0; i < packets; ++i) {
    const auto* packet = reinterpret_cast<const std::uint8_t*>(clip.data() + i * 188);
    const unsigned pid = (packet[1] & 0x1Fu) << 8 | packet[2];
    if (!(packet[1] & 0x40) || !seen.pmt_versions.count(static_cast<int>(pid))) continue;
    Torvex::MPEG::TSPacket header;
    const std::size_t start = payload_at(packet, header);
    BlockReader in(packet + start, 188 - start);
    Torvex::MPEG::PMT pmt;
    if (Torvex::MPEG::PMTReader(in).read(pmt) != Torvex::MPEG::SectionReader::Status::VALID) continue;
    pmt.streams.push_back({0x06, track_pid, {}});
    put(i, pmt_packet(static_cast<std::uint16_t>(pid), pmt, continuity_counter(packet)));
  }
  return out;
}

}  // namespace TestSupport
