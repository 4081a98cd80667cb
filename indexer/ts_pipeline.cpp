#include "indexer/ts_pipeline.h"

#include <algorithm>
#include <cstring>
#include <ostream>

#include "foundation/log/stream.h"
#include "media/mpeg/ts_reader.h"

namespace Halvern::IndexGen {

namespace {

constexpr std::size_t TS_SIZE = Torvex::MPEG::TSPacket::SIZE;
constexpr std::uint8_t SYNC_BYTE = Torvex::MPEG::TSPacket::SYNC_BYTE;

void set_header(Packet& p, const Torvex::MPEG::TSPacket& header) {
  p.pid = header.pid;
  p.payload_unit_start = header.payload_unit_start;
  p.discontinuity = header.discontinuity;
  p.random_access = header.random_access;
  p.scrambling = header.scrambling;
  p.pcr = header.pcr;
  p.continuity = static_cast<std::uint32_t>(header.continuity_counter);
}

}  // namespace

TSPipeline::TSPipeline(std::uint64_t start_offset) : consumed(start_offset) {}

// Between calls the buffer holds less than a packet, so the first packet of
// a chunk is completed from at most 188 of its bytes; the rest of the chunk
// is scanned where it lies.
void TSPipeline::feed(const std::uint8_t* bytes, std::size_t count) {
  std::size_t from = 0;
  if (!buffer.empty()) {
    const std::size_t held = buffer.size();
    const std::size_t take = std::min(count, TS_SIZE);
    buffer.insert(buffer.end(), bytes, bytes + take);
    const std::size_t used = scan(buffer.data(), buffer.size(), consumed);
    consumed += used;
    if (take == count || used < held) {
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
      buffer.insert(buffer.end(), bytes + take, bytes + count);
      return;
    }
    from = used - held;
    buffer.clear();
  }
  const std::size_t used = scan(bytes + from, count - from, consumed);
  consumed += used;
  buffer.assign(bytes + from + used, bytes + count);
}

void TSPipeline::finish() {
  if (skipped.open) report_skipped(consumed);
}

std::size_t TSPipeline::scan(const std::uint8_t* data, std::size_t size, std::uint64_t at) {
  std::size_t pos = 0;
  for (;;) {
    if (pos >= size) return size;
    if (data[pos] != SYNC_BYTE) {
      skip_from(at + pos);
      const void* sync = std::memchr(data + pos, SYNC_BYTE, size - pos);
      if (!sync) return size;
      pos = static_cast<std::size_t>(static_cast<const std::uint8_t*>(sync) - data);
    }
    if (size - pos < TS_SIZE) return pos;
    packet.offset = at + pos;
    std::size_t length = 0;
    if (const PacketFault fault = read_packet(data + pos, packet, length); fault != PacketFault::NONE) {
      skip_from(packet.offset);
      ++(fault == PacketFault::PAYLOAD_SIZE ? skipped.bad_size : skipped.unreadable);
      // The search goes on from where the parse stopped.
      pos += length ? length : 1;
      continue;
    }
    if (skipped.open) report_skipped(packet.offset);
    try {
      process(packet);
    } catch (const Torvex::Channel::Error& e) {
      if (failures++ == 0) {
        Torvex::Log::Error() << "Packet at offset " << packet.offset << " not processed: " << e.text << std::endl;
      }
    }
    pos += length;
  }
}

namespace {

void reason(std::ostream& line, const char* what, std::uint64_t packets, bool& first) {
  if (!packets) return;
  line << (first ? "" : ", ") << what << " (" << packets << (packets == 1 ? " packet)" : " packets)");
  first = false;
}

}  // namespace

void TSPipeline::report_skipped(std::uint64_t to) {
  Torvex::Log::Error line;
  bool first = true;
  reason(line, "Could not read TS header", skipped.unreadable, first);
  reason(line, "Bad TS payload size", skipped.bad_size, first);
  if (first) line << "No sync byte";
  line << ": " << to - skipped.from << " bytes skipped from offset " << skipped.from << std::endl;
  skipped = {};
}

void TSPipeline::process(Packet& p) {
  for (TSPipe* pipe : pipes) pipe->process(p);
}

PacketFault TSPipeline::read_packet(const std::uint8_t* bytes, Packet& p, std::size_t& length) {
  Torvex::MPEG::TSPacket header;
  int payload = 0;
  if (!Torvex::MPEG::TSReader::parse(bytes, TS_SIZE, header, payload, length)) {
    const bool adaptation = bytes[3] & 0x20;
    return adaptation && bytes[4] > Torvex::MPEG::TSPacket::PAYLOAD_SIZE - 1 ? PacketFault::PAYLOAD_SIZE
                                                                             : PacketFault::HEADER;
  }
  set_header(p, header);
  // A header read from a whole packet leaves exactly its payload.
  p.data.assign(bytes + length, static_cast<std::size_t>(payload));
  length = TS_SIZE;
  return PacketFault::NONE;
}

}  // namespace Halvern::IndexGen
