/*
 * Encodes a packet header whose adaptation field absorbs the space the payload does not use, so
 * header and fitted payload together make 188 bytes. write validates first, builds the header in a
 * local array and sends it, then updates the caller's length and counter; write_packet relies on
 * that updated length to send the payload.
 */
#include "media/mpeg/ts_writer.h"

#include <algorithm>
#include <cstring>

#include "media/mpeg/clock.h"

namespace Torvex::MPEG {

namespace {

constexpr std::uint8_t DISCONTINUITY_FLAG = 0x80;
constexpr std::uint8_t RANDOM_ACCESS_FLAG = 0x40;
constexpr std::uint8_t PCR_FLAG = 0x10;

std::uint8_t byte(unsigned value) { return static_cast<std::uint8_t>(value); }

}  // namespace

bool TSWriter::write(const TSPacket& packet, int& payload_length, int& continuity_counter) {
  if (payload_length < 0 || packet.pid > TSPacket::MAX_PID) return false;
  const bool has_pcr = packet.pcr >= 0;
  std::uint64_t ticks = 0;
  if (has_pcr && !seconds_to_ticks(packet.pcr, PCR_RATE, PCR_MODULUS, ticks)) return false;

  const std::uint8_t flags = byte((packet.discontinuity ? DISCONTINUITY_FLAG : 0) |
                                  (packet.random_access ? RANDOM_ACCESS_FLAG : 0) | (has_pcr ? PCR_FLAG : 0));
  const bool has_payload = payload_length != 0;
  // Flags need an adaptation field to sit in, and a payload under 184 bytes needs one for
  // stuffing.
  const bool has_adaptation = flags != 0 || payload_length < TSPacket::PAYLOAD_SIZE;
  const unsigned counter = static_cast<unsigned>(continuity_counter) & 0x0F;

  // The whole header goes out in one write, so a channel that is too short
  // takes none of it.
  std::uint8_t header[TSPacket::SIZE];
  header[0] = TSPacket::SYNC_BYTE;
  header[1] = byte(packet.pid >> 8 | (packet.payload_unit_start ? 0x40 : 0));
  header[2] = byte(packet.pid);
  header[3] = byte((static_cast<unsigned>(packet.scrambling) & 3) << 6 | (has_adaptation ? 0x20 : 0) |
                   (has_payload ? 0x10 : 0) | counter);
  size_t size = 4;
  int fitted = TSPacket::PAYLOAD_SIZE;
  if (has_adaptation) {
    // The fixed part counts the length byte; a lone length byte of 0 leaves
    // exactly 183 payload bytes.
    const int fixed = has_pcr ? 8 : (flags != 0 || payload_length <= TSPacket::PAYLOAD_SIZE - 2) ? 2 : 1;
    // For 100 payload bytes without flags, fixed is 2 and stuffing 82, so the length byte is 83
    // and 4 + 84 + 100 = 188. For 184 bytes with a PCR, fixed is 8, stuffing 0 and only 176 bytes
    // fit.
    const int stuffing = std::max(0, TSPacket::PAYLOAD_SIZE - payload_length - fixed);
    fitted = TSPacket::PAYLOAD_SIZE - fixed - stuffing;
    header[size++] = byte(static_cast<unsigned>(fixed + stuffing - 1));
    if (fixed > 1) header[size++] = flags;
    if (has_pcr) {
      const std::uint64_t base = ticks / 300;
      const std::uint64_t extension = ticks % 300;
      header[size++] = byte(static_cast<unsigned>(base >> 25));
      header[size++] = byte(static_cast<unsigned>(base >> 17));
      header[size++] = byte(static_cast<unsigned>(base >> 9));
      header[size++] = byte(static_cast<unsigned>(base >> 1));
      // This byte holds the lowest base bit, six reserved ones and the top extension bit. Ticks of
      // 599 give base 1 and extension 299 (0x12B), so it is 0xFF and the next byte 0x2B.
      header[size++] = byte(static_cast<unsigned>((base & 1) << 7 | 0x7E | extension >> 8));
      header[size++] = byte(static_cast<unsigned>(extension));
    }
    std::memset(header + size, 0xFF, static_cast<size_t>(stuffing));
    size += static_cast<size_t>(stuffing);
  }
  try {
    out.basic_write(header, size);
  } catch (const Torvex::Channel::Error&) {
    return false;
  }
  // Set only after the header went out, so a failed write leaves both arguments as they were. The
  // counter wraps from 15 to 0.
  if (has_payload) continuity_counter = static_cast<int>((counter + 1) & 0x0F);
  payload_length = fitted;
  return true;
}

bool TSWriter::write_packet(const TSPacket& packet, const std::uint8_t* payload, int& payload_length,
                            int& continuity_counter) {
  if (payload_length > 0 && payload == nullptr) return false;
  if (!write(packet, payload_length, continuity_counter)) return false;
  try {
    out.basic_write(payload, static_cast<size_t>(payload_length));
    return true;
  } catch (const Torvex::Channel::Error&) {
    return false;
  }
}

}  // namespace Torvex::MPEG
