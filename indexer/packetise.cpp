#include "indexer/packetise.h"

#include <cmath>
#include <cstring>

namespace Halvern::IndexGen {

namespace {

constexpr std::size_t TS_SIZE = 188;
constexpr std::size_t TS_PAYLOAD = 184;
constexpr std::uint64_t PCR_BASE_WRAP = std::uint64_t{1} << 33;

struct Header {
  std::uint16_t pid;
  bool payload_unit_start;
  bool discontinuity;
  bool random_access;
  int scrambling;
  double pcr;  // negative: none
};

// Writes one packet at `out` with as much of the payload as fits and returns
// how much that was. The adaptation field is there when a flag or a PCR
// needs it or the payload is too short to fill the packet.
std::size_t write_ts_packet(std::uint8_t* out, const Header& h, const std::uint8_t* payload, std::size_t length,
                            std::uint32_t continuity) {
  const bool has_pcr = h.pcr >= 0;
  const bool has_flags = h.discontinuity || h.random_access || has_pcr;
  std::size_t fixed = 0;  // adaptation-field bytes that must be there
  if (has_flags) {
    fixed = 2 + (has_pcr ? 6 : 0);
  } else if (length < TS_PAYLOAD) {
    fixed = 1;
  }
  const std::size_t n = length < TS_PAYLOAD - fixed ? length : TS_PAYLOAD - fixed;
  const std::size_t adaptation = TS_PAYLOAD - n;  // with its length byte; 0: none

  out[0] = 0x47;
  out[1] = static_cast<std::uint8_t>((h.payload_unit_start ? 0x40 : 0) | ((h.pid >> 8) & 0x1F));
  out[2] = static_cast<std::uint8_t>(h.pid);
  const unsigned control = (adaptation ? 0x20u : 0u) | (n ? 0x10u : 0u);
  out[3] = static_cast<std::uint8_t>((static_cast<unsigned>(h.scrambling) & 3u) << 6 | control | (continuity & 0x0F));
  std::uint8_t* p = out + 4;
  if (adaptation) {
    const std::size_t field = adaptation - 1;
    *p++ = static_cast<std::uint8_t>(field);
    if (field) {
      *p++ = static_cast<std::uint8_t>((h.discontinuity ? 0x80 : 0) | (h.random_access ? 0x40 : 0) |
                                       (has_pcr ? 0x10 : 0));
      std::size_t stuffing = field - 1;
      if (has_pcr) {
        const auto ticks = static_cast<std::uint64_t>(std::llround(h.pcr * 27000000.0));
        const std::uint64_t base = (ticks / 300) % PCR_BASE_WRAP;
        const std::uint64_t extension = ticks % 300;
        p[0] = static_cast<std::uint8_t>(base >> 25);
        p[1] = static_cast<std::uint8_t>(base >> 17);
        p[2] = static_cast<std::uint8_t>(base >> 9);
        p[3] = static_cast<std::uint8_t>(base >> 1);
        p[4] = static_cast<std::uint8_t>((base & 1) << 7 | 0x7E | extension >> 8);
        p[5] = static_cast<std::uint8_t>(extension);
        p += 6;
        stuffing -= 6;
      }
      std::memset(p, 0xFF, stuffing);
      p += stuffing;
    }
  }
  if (n) std::memcpy(p, payload, n);
  return n;
}

}  // namespace

void packetise(const Packet& packet, std::uint32_t& continuity, std::string& out) {
  Header header{packet.pid, packet.payload_unit_start, packet.discontinuity, packet.random_access, packet.scrambling,
                packet.pcr};
  const std::uint8_t* payload = packet.data.data();
  std::size_t left = packet.data.size();
  while (left) {
    const std::size_t at = out.size();
    out.resize(at + TS_SIZE);
    const std::size_t n =
        write_ts_packet(reinterpret_cast<std::uint8_t*>(out.data() + at), header, payload, left, continuity);
    continuity = (continuity + 1) & 0x0F;
    payload += n;
    left -= n;
    header.pcr = -1;
    header.payload_unit_start = false;
    header.discontinuity = false;
  }
}

}  // namespace Halvern::IndexGen
