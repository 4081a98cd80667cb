/*
 * Keeps mark offsets within the payload and finds the position some bytes back, which may lie in
 * the previous packet; mark resolves the negative offset that locate then gives.
 */
#include "indexer/parser.h"

#include <algorithm>

namespace Halvern::IndexGen {

void Parser::mark(IndexPacket& packet, std::int32_t offset, MarkType type) {
  const auto size = static_cast<std::int64_t>(packet.packet.data.size());
  std::int64_t at = offset;
  // With 184 bytes, -3 becomes 181 and -200 becomes 0; 184 stays and 190 becomes 183.
  if (at < 0) at = std::max<std::int64_t>(at + size, 0);
  if (at > size) at = std::max<std::int64_t>(size - 1, 0);
  packet.marks.push_back({static_cast<std::int32_t>(at), type});
}

std::size_t Parser::stream_start(const IndexPacket& packet) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(packet.pes_header_length, packet.packet.data.size()));
}

Parser::Position Parser::locate(IndexPacket& current, std::size_t i, std::size_t back) const {
  const std::size_t start = stream_start(current);
  if (i >= start + back) return {&current, static_cast<std::int32_t>(i - back)};
  if (!previous) return {};
  // With start 14, i 15 and back 3 this is -2, the previous packet's second-last byte.
  return {previous, static_cast<std::int32_t>(static_cast<std::int64_t>(i) - static_cast<std::int64_t>(back) -
                                              static_cast<std::int64_t>(start))};
}

}  // namespace Halvern::IndexGen
