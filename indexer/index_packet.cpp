#include "indexer/index_packet.h"

#include <algorithm>

namespace Halvern::IndexGen {

// What a fresh record of the queue holds mostly is left as it is: read
// only, it stays clean in the cache.
void IndexPacket::reset(const Packet& from) {
  state = PacketState::NEW;
  frame_start = stream_header = modified = false;
  npt = 0;
  pes_header_length = free_stuffing = 0;
  packet = from;
  if (!marks.empty()) marks.clear();
  if (!ts_bytes.empty()) ts_bytes.clear();
  if (!stream_headers.empty()) stream_headers.clear();
}

// Marks are walked in original payload offsets; `removed` converts them to
// offsets in the payload as cut so far.
void IndexPacket::cut() {
  const std::size_t before = packet.data.size();
  const auto header_end = static_cast<std::int64_t>(std::min<std::uint64_t>(pes_header_length, before)) - 1;
  std::int64_t kept_end = header_end;
  bool open = false;
  std::int64_t removed = 0;
  for (const Mark& mark : marks) {
    const std::int64_t at = mark.offset - removed;
    if (mark.type == MarkType::END) {
      // Never into the PES header, which leads every cut payload.
      kept_end = std::max(at, header_end);
      open = false;
    } else if (!open) {
      const std::int64_t from = kept_end + 1;
      if (at > from) {
        packet.data.erase(static_cast<std::size_t>(from), static_cast<std::size_t>(at - from));
        removed += at - from;
      }
      open = true;
    }
  }
  if (!open && kept_end + 1 < static_cast<std::int64_t>(packet.data.size()))
    packet.data.resize(static_cast<std::size_t>(kept_end + 1));
  if (packet.data.size() != before) modified = true;
}

void IndexPacket::set_pes_length(std::uint64_t length) {
  if (packet.data.size() < 6) return;
  const std::uint64_t value = length >= 6 && length <= 65541 ? length - 6 : 0;
  const std::uint64_t field = std::uint64_t{packet.data[4]} << 8 | packet.data[5];
  if (value == field) return;
  packet.data[4] = static_cast<std::uint8_t>(value >> 8);
  packet.data[5] = static_cast<std::uint8_t>(value);
  modified = true;
}

}  // namespace Halvern::IndexGen
