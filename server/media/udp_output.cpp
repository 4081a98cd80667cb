#include "media/udp_output.h"

#include <sys/uio.h>

#include "core/output_filter.h"
#include "core/stream_manager.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/stream.h"
#include "foundation/misc/segment_buffer.h"

namespace Halvern::Streamer {
namespace {

Torvex::Init::AutoRegister<Output, UDPOutput, Torvex::XML::Element&> registration(&StreamManager::output_registry, "udp");

}  // namespace

UDPOutput::UDPOutput(Torvex::XML::Element& element) : Output(element), socket(source) {
  Torvex::Log::StreamSet log;
  log.detail << "Creating UDP output with " << packet_size << " byte packets on " << source << std::endl;
  if (!OutputFilter::check_packet_size(filters, packet_size, id)) {
    valid = false;
    return;
  }
  if (socket.fd < 0) {
    log.error << "Can't bind to " << source << std::endl;
    valid = false;
    return;
  }
  source = socket.local_endpoint();
  log.detail << "Bound to local address " << source << std::endl;
  socket.go_nonblocking();

  if (const int tos = config_accessor.get_value_int("ip/@tos", 0)) socket.set_tos(tos);
  if (const int ttl = config_accessor.get_value_int("ip/@ttl", 0)) socket.set_ttl(ttl);
  if (const int ttl = config_accessor.get_value_int("ip/@multicast-ttl", 0)) socket.set_multicast_ttl(ttl);
  join_multicast = config_accessor.get_value_bool("join/@multicast", false);
}

bool UDPOutput::send_data(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>& destinations, SendFlags) {
  iovec entries[IOVEC_SIZE];
  const std::uint32_t count = data.fill_iovec(entries, IOVEC_SIZE);
  if (count > IOVEC_SIZE) {
    Torvex::Log::Error log;
    log << "UDP output with " << count << " segments overflowed IOVEC_SIZE " << IOVEC_SIZE << "!" << std::endl;
    data.dump(log, false);
    return false;
  }
  // A refused datagram (full buffer, unreachable peer) is lost for that
  // destination only; waiting or retrying would stall every stream of the
  // thread.
  for (Destination& destination : destinations)
    socket.csendmsg(entries, static_cast<int>(count), 0, destination.address);
  return true;
}

}  // namespace Halvern::Streamer
