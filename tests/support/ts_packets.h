#pragma once

// Transport-stream packets built with the codec for the output-filter tests,
// and a walk over received packets that reports what a receiver would
// notice: continuity-counter gaps, PCRs, time stamps and table versions.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "media/mpeg/pat.h"
#include "media/mpeg/pmt.h"

namespace TestSupport {

using TsPacket = std::array<std::uint8_t, 188>;

// A packet of `pid` with counter `cc`, a PCR in seconds (negative: none) and
// the payload, which the adaptation field's stuffing pads to the packet's end.
// An empty payload gives an adaptation field only.
TsPacket ts_packet(std::uint16_t pid, int cc, double pcr, const std::string& payload, bool unit_start);
// A PES header with an optional header (audio, video, private stream 1 and
// the like) with its time stamps in seconds (negative: none), for a packet
// of that many payload bytes (negative: unbounded).
std::string pes_header(std::uint8_t stream_id, double pts, double dts = -1, int payload_length = -1);
// An AAC frame in ADTS of `length` bytes, header included, at 48 kHz,
// holding `blocks` raw data blocks of 1024 samples each; zeros after the
// header.
std::string adts_frame(int length, int blocks = 1);
// An AC-3 or E-AC-3 sync frame of `length` bytes: the sync word 0x0B77, the
// four header bytes `fields` (big-endian: CRC or stream type and size, then
// the rate and size codes, then bsid) and zeros.
std::string ac3_frame(std::uint32_t fields, int length);
// One-packet tables: the pointer field, the section and 0xFF stuffing.
TsPacket pat_packet(const Torvex::MPEG::PAT& pat, int cc = 0);
TsPacket pmt_packet(std::uint16_t pid, const Torvex::MPEG::PMT& pmt, int cc = 0);

// The packet's PCR in 27 MHz ticks, -1 for none.
std::int64_t pcr_ticks(const std::uint8_t* packet);

// The header of the PES packet that starts in a packet, as the codec reads
// it: its stream id and time stamps in 90 kHz ticks (-1: none).
struct PesStart {
  std::uint8_t stream_id = 0;
  std::int64_t pts = -1;
  std::int64_t dts = -1;
};
// False when no PES packet starts in the packet or its header does not
// read within it.
bool read_pes_start(const std::uint8_t* packet, PesStart& start);
// PTS and DTS of a packet that starts a PES packet of any stream id, -1 for
// none.
std::int64_t pts_ticks(const std::uint8_t* packet);
std::int64_t dts_ticks(const std::uint8_t* packet);
int continuity_counter(const std::uint8_t* packet);

// What a receiver sees in a run of whole packets.
struct TsInspection {
  struct Pcr {
    std::size_t packet;  // index in the run
    double seconds;
  };
  std::size_t packets = 0;
  std::vector<std::string> continuity_errors;  // "pid 0x100 packet 12: expected 3, got 5"
  std::vector<Pcr> pcrs;
  // The version of every valid PAT, and of every valid PMT by PID, each time
  // it differs from the one before, with the section bytes it came with.
  std::vector<int> pat_versions;
  std::map<int, std::vector<int>> pmt_versions;
  // Changes of a table's bytes that kept the version.
  std::vector<std::string> unannounced_changes;
  // Each elementary stream's type by its PID, as the last valid PMT gives it.
  std::map<unsigned, std::uint8_t> stream_types;
  std::size_t discontinuity_flags = 0;
};
// Packets that lose their sync byte end the walk.
TsInspection inspect_ts(const std::string& bytes);

// A clip of whole packets, one programme and null packets to spare, with a
// track of private data added on a PID of its own above the others: PES
// packets of stream id 0xBD (private stream 1), one every `period` seconds
// of the video's PTSs from its first on, each with its PTS, in the first
// null packet after the video's PES whose DTS reaches that time, as long as
// there is one; every PMT declares the track as private data (stream type
// 0x06). The clip keeps its size and every other packet. "" without video
// or room for a first stamp.
std::string with_private_track(const std::string& clip, double period);

}  // namespace TestSupport
