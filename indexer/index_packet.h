#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "indexer/packet.h"
#include "media/mpeg/pes_packet.h"

namespace Halvern::IndexGen {

enum class MarkType : std::uint8_t {
  START = 0,  // the first byte that belongs to an access point
  END = 1,    // the last byte that belongs to it
};

// A position an access-point parser found, as a byte offset into the
// payload of the packet that carries the mark.
struct Mark {
  std::int32_t offset = 0;
  MarkType type = MarkType::START;
};

enum class PacketState : std::int32_t {
  NEW = 0,      // queued, or released by the parser
  HELD = 1,     // the parser may still mark it
  OUTSIDE = 2,  // emitted outside any access point
  FRAME = 3,    // emitted as access-point data
};

// One video packet on its way from the index generator through the parser
// and frame assembly to an index writer. A value record.
// Thread contract: the indexer's one thread.
// The fields a packet of every kind has come first, those of access points
// and PES starts after them: the queue writes and reads fewer cache lines.
struct IndexPacket {
  PacketState state = PacketState::NEW;
  bool frame_start = false;             // first packet of a run that holds an access-point start
  bool stream_header = false;           // the parser put an access-point start on this packet
  bool modified = false;                // payload or header differ from the input packet
  double npt = 0;                       // seconds; 0: no time yet
  std::uint64_t pes_header_length = 0;  // PES header bytes at the payload's start; 0: no PES starts here
  std::uint64_t free_stuffing = 0;      // PES header stuffing freed by removing PTS and DTS
  Packet packet;                        // a copy of the input packet
  std::vector<Mark> marks;              // in the order the parser made them
  Torvex::MPEG::PESPacket pes;          // the header of the PES that starts here; only when one does
  std::string ts_bytes;                 // re-encoded as 188-byte packets; frame data only
  std::string stream_headers;           // H.264 AUD, SPS, PPS and SEI for the access point that starts here

  // Back to a fresh record for `from`, keeping what its lists and strings
  // have allocated.
  void reset(const Packet& from);

  bool last_mark_is_start() const { return !marks.empty() && marks.back().type == MarkType::START; }
  bool last_mark_is_end() const { return !marks.empty() && marks.back().type == MarkType::END; }

  // Cuts the payload down to the bytes that belong to an access point,
  // keeping the PES header: up to an end mark that comes before any start,
  // from each start mark on, and up to the end mark after a start. Nothing
  // changes without marks.
  void cut_to_marks() {
    if (!marks.empty()) cut();
  }
  // Writes PES_packet_length for `length` bytes of PES data after its first
  // six bytes (0, "unbounded", outside 6 to 65541); `modified` when it
  // changes. Payloads too short to hold the field are left alone.
  void set_pes_length(std::uint64_t length);

private:
  void cut();
};

}  // namespace Halvern::IndexGen
