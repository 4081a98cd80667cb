/*
 * Prepends an RTP header to each send unit. The constructor fills in the parts that stay fixed,
 * such as the payload type, the SSRC and the extension's ID. filter() then patches the sequence
 * number and times into the same array before inserting it at the front. Multi-byte fields are
 * written high byte first, as RTP requires.
 */
#include "media/rtp_output_filter.h"

#include <cmath>

#include "core/output.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/stream.h"
#include "foundation/misc/random.h"
#include "foundation/misc/segment_buffer.h"

namespace Halvern::Streamer {
namespace {

Torvex::Init::AutoRegister<OutputFilter, RTPOutputFilter, Torvex::XML::Element&> registration(&Output::filter_registry,
                                                                                              "rtp");

void put_16(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

void put_32(unsigned char* p, std::uint32_t v) {
  put_16(p, v >> 16);
  put_16(p + 2, v);
}

// Seconds to 90 kHz ticks; RTP keeps only the low 32 bits, so they wrap.
std::uint32_t ticks_90k(double seconds) {
  const double ticks = seconds * 90000.0;
  if (!(std::fabs(ticks) < 9.0e18)) return 0;  // NaN or beyond 64 bits
  // The signed 64-bit step lets large and negative times both wrap: 50000 s is 4500000000 ticks,
  // which becomes 205032704.
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(ticks));
}

}  // namespace

RTPOutputFilter::RTPOutputFilter(Torvex::XML::Element& element) : OutputFilter(element) {
  Torvex::Log::Detail log;
  // A present but empty attribute reads as 0, unlike the path getters.
  const int payload_type = config.get_child("payload").get_attr_int("type", 33);
  log << "Creating RTP output filter with payload type " << payload_type << std::endl;
  extension_id = config.get_child("extension").get_attr_int("id", 0);
  if (extension_id) {
    log << "RTP NPT extension on ID " << extension_id << std::endl;
    // Four bytes of extension header and one 32-bit word of data: 12 becomes 20, the size of the
    // array.
    header_length += 8;
  }

  auto& random = Torvex::Misc::Random::shared();
  const std::uint32_t ssrc = random.generate_32();
  sequence = static_cast<std::uint16_t>(random.generate_32());

  // 0x80 is RTP version 2; 0x90 adds the bit that announces a header extension.
  header[0] = extension_id ? 0x90 : 0x80;
  header[1] = static_cast<unsigned char>(payload_type);
  // Only a starting point: filter() increments before it writes, so the first packet carries the
  // next number.
  put_16(header + 2, sequence);
  put_32(header + 8, ssrc);
  if (extension_id) {
    put_16(header + 12, static_cast<std::uint32_t>(extension_id));
    put_16(header + 14, 1);
  }
}

void RTPOutputFilter::filter(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>&, SendFlags, double now,
                             double npt) {
  put_16(header + 2, ++sequence);
  put_32(header + 4, ticks_90k(now));
  if (extension_id) put_32(header + 16, ticks_90k(npt));
  data.insert({nullptr, header, static_cast<std::uint64_t>(header_length)}, 0);
}

}  // namespace Halvern::Streamer
