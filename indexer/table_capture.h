#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "indexer/packet.h"

namespace Halvern::IndexGen {

enum class VideoType : std::uint32_t { NONE = 0, MPEG2 = 1, H264 = 2 };

// "MPEG-2", "H.264" or "Unknown".
const char* stream_type_name(VideoType type);

// Captures the tables that lead every indexed access point, re-encoded as
// ready-to-send 188-byte packets: the PAT reduced to the program with the
// lowest number, that program's PMT (optionally trimmed to its video and CA
// streams), the CAT and the last packet on the CA PID. On the way it learns
// the PMT PID, the video stream (the last MPEG-2 or H.264 stream of the
// PMT) and the CA PID (from the PMT's CA descriptor, unless one was given).
//
// A section may span packets: its bytes are collected from the packet that
// starts it (payload_unit_start) until it is complete; a section whose start
// was missed, or whose length or CRC is bad, is dropped.
// Thread contract: the indexer's one thread.
class TableCapture {
public:
  TableCapture(bool trim_pmt, std::uint16_t ca_pid);

  // Each takes a packet of its table's PID and returns true when a whole
  // section was read from it.
  bool read_pat(const Packet& packet);
  bool read_pmt(const Packet& packet);
  bool capture_cat(const Packet& packet);
  // Keeps the packet, re-encoded, as the CA packet; the packets of a
  // section that spans several.
  void capture_ca(const Packet& packet);

  std::uint16_t pmt_pid() const { return pmt; }
  std::uint16_t program_number() const { return program; }
  std::uint16_t video_pid() const { return video; }
  VideoType video_type() const { return type; }
  std::uint16_t ca_pid() const { return ca; }
  // The program's PCR PID as its PMT gives it; NO_CLOCK until then.
  std::uint16_t pcr_pid() const { return clock; }
  static constexpr std::uint16_t NO_CLOCK = 0x1FFF;
  bool has_cat() const { return !cat_packets.empty(); }
  bool has_ca_packet() const { return !ca_packet.empty(); }

  // The PAT packet, PMT packets, CAT packets and CA packet captured so far,
  // one after the other; empty parts are left out.
  void tables(std::string& out) const;

private:
  const bool trim;
  std::uint16_t pmt = 0;
  std::uint16_t program = 0;
  std::uint16_t video = 0;
  VideoType type = VideoType::NONE;
  std::uint16_t ca;
  std::uint16_t clock = NO_CLOCK;
  std::vector<std::uint8_t> pat_section, pmt_section, cat_section;  // bytes of a section being collected
  std::string pat_packet, pmt_packets, cat_packets, ca_packet;
  std::size_t ca_needed = 0;     // payload bytes up to the end of the CA section being kept
  std::size_t ca_collected = 0;  // payload bytes kept in ca_packet

  // The payload bytes from the pointer field to the end of the section
  // the packet starts; 0 when it does not tell.
  static std::size_t section_extent(const Packet& packet);
};

}  // namespace Halvern::IndexGen
