#include "media/ts_continuity_output_filter.h"

#include "core/output.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/stream.h"

namespace Halvern::Streamer {
namespace {

Torvex::Init::AutoRegister<OutputFilter, TSContinuityOutputFilter, Torvex::XML::Element&> registration(
    &Output::filter_registry, "ts-cc-adjust");

}  // namespace

TSContinuityOutputFilter::TSContinuityOutputFilter(Torvex::XML::Element& element)
    : TSOutputFilter(element, HEADER_SPAN) {
  Torvex::Log::Detail() << "Creating TS continuity counter adjustment filter" << std::endl;
}

void TSContinuityOutputFilter::process_packet(std::uint8_t* packet, SendFlags, double, double) {
  std::uint8_t& counter = counters[pid_of(packet)];
  // A packet without payload repeats the counter of the packet with payload
  // before it: receivers expect it unchanged, not advanced.
  if (packet[3] & PAYLOAD) {
    packet[3] = static_cast<std::uint8_t>((packet[3] & 0xF0) | (counter & 0x0F));
    ++counter;
  } else {
    packet[3] = static_cast<std::uint8_t>((packet[3] & 0xF0) | ((counter - 1) & 0x0F));
  }
  // With a length of 0 byte 5 is already payload.
  if ((packet[3] & ADAPTATION_FIELD) && packet[4] != 0) packet[5] &= static_cast<std::uint8_t>(~DISCONTINUITY);
}

}  // namespace Halvern::Streamer
