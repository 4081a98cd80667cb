#include "indexer/ts_pipeline.h"

#include <algorithm>
#include <cstring>
#include <ostream>

#include "foundation/channel/error.h"
#include "foundation/log/stream.h"
#include "media/mpeg/ts_packet.h"

namespace Halvern::IndexGen {

namespace {

constexpr std::size_t TS_SIZE = Torvex::MPEG::TSPacket::SIZE;
constexpr std::uint8_t SYNC_BYTE = Torvex::MPEG::TSPacket::SYNC_BYTE;

constexpr std::size_t MAX_ADAPTATION = Torvex::MPEG::TSPacket::PAYLOAD_SIZE - 1;
constexpr std::size_t PCR_FIELD = 7;  // flags byte, 33-bit base, 6 reserved bits, 9-bit extension

// The PCR in seconds: its 27 MHz count divided, as the MPEG-2 codec reads it.
double read_pcr(const std::uint8_t* field) {
  const std::uint64_t base = std::uint64_t{field[0]} << 25 | std::uint64_t{field[1]} << 17 |
                             std::uint64_t{field[2]} << 9 | std::uint64_t{field[3]} << 1 | field[4] >> 7;
  const std::uint64_t extension = std::uint64_t{field[4] & 1u} << 8 | field[5];
  return static_cast<double>(base * 300 + extension) / 27000000.0;
}

// In place and without a record of its own, but as the MPEG-2 codec's
// TSReader::parse reads a header: the same headers are refused, each as far
// into the packet, and the PCR is the same double.
[[gnu::always_inline]] inline PacketFault parse_packet(const std::uint8_t* bytes, Packet& p, std::size_t& length) {
  const std::uint8_t control = bytes[3];
  p.pid = static_cast<std::uint16_t>((bytes[1] & 0x1F) << 8 | bytes[2]);
  p.payload_unit_start = bytes[1] & 0x40;
  p.scrambling = control >> 6;
  p.continuity = control & 0x0Fu;
  p.discontinuity = p.random_access = false;
  p.pcr = -1;
  const bool has_payload = control & 0x10;
  if (!(control & 0x20)) {
    if (!has_payload) {
      length = 4;  // adaptation_field_control 00 is reserved
      return PacketFault::HEADER;
    }
    length = TS_SIZE;
    p.data.refer(bytes + 4, TS_SIZE - 4);
    return PacketFault::NONE;
  }
  length = 5;
  const std::size_t field = bytes[4];
  if (field > MAX_ADAPTATION) return PacketFault::PAYLOAD_SIZE;
  // Room for payload that the header does not announce.
  if (!has_payload && field != MAX_ADAPTATION) return PacketFault::HEADER;
  if (field > 0) {
    const std::uint8_t flags = bytes[5];
    p.discontinuity = flags & 0x80;
    p.random_access = flags & 0x40;
    if (flags & 0x10) {
      if (field < PCR_FIELD) {
        length = 5 + field;
        return PacketFault::HEADER;
      }
      p.pcr = read_pcr(bytes + 6);
    }
  }
  length = TS_SIZE;
  p.data.refer(bytes + 5 + field, MAX_ADAPTATION - field);
  return PacketFault::NONE;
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
    if (const PacketFault fault = parse_packet(data + pos, packet, length); fault != PacketFault::NONE) {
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

PacketFault TSPipeline::read_packet(const std::uint8_t* bytes, Packet& packet, std::size_t& length) {
  return parse_packet(bytes, packet, length);
}

}  // namespace Halvern::IndexGen
