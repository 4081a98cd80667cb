#include "media/udp_output.h"

#include <sys/uio.h>

#include <algorithm>

#include "core/output_filter.h"
#include "core/stream_manager.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/stream.h"
#include "foundation/misc/segment_buffer.h"
#include "net/net/socket_address.h"

namespace Halvern::Streamer {
namespace {

Torvex::Init::AutoRegister<Output, UDPOutput, Torvex::XML::Element&> registration(&StreamManager::output_registry,
                                                                                  "udp");

constexpr std::size_t MAX_DATAGRAM = 65507;

}  // namespace

UDPOutput::UDPOutput(Torvex::XML::Element& element) : Output(element), socket(source) {
  Torvex::Log::StreamSet log;
  log.detail << "Creating UDP output with " << packet_size << " byte packets on " << source << std::endl;
  if (!OutputFilter::check_packet_size(filters, packet_size, id)) {
    valid = false;
    return;
  }
  if (socket.fd < 0) {
    // A source address that gave none is reported already.
    if (source.host.valid()) log.error << "Can't bind to " << source << std::endl;
    valid = false;
    return;
  }
  source = socket.local_endpoint();
  log.detail << "Bound to local address " << source << std::endl;
  socket.go_nonblocking();
  // No datagram is longer, whatever the packet size.
  flat.resize(std::min<std::size_t>(std::size_t{packet_size} + HEADER_ROOM, MAX_DATAGRAM));

  if (const int tos = config_accessor.get_value_int("ip/@tos", 0)) socket.set_tos(tos);
  if (const int ttl = config_accessor.get_value_int("ip/@ttl", 0)) socket.set_ttl(ttl);
  if (const int ttl = config_accessor.get_value_int("ip/@multicast-ttl", 0)) socket.set_multicast_ttl(ttl);
  join_multicast = config_accessor.get_value_bool("join/@multicast", false);

  const std::string mode = config_accessor.get_value("batch/@mode", "segment");
  const int datagrams = config_accessor.get_value_int("batch/@datagrams", 32);
  use_ring = config_accessor.get_value_bool("batch/@ring", true);
  if (mode == "off" || datagrams <= 1) return;
  if (mode != "segment" && mode != "multiple") {
    log.error << "Unknown batch mode '" << mode << "' in output '" << id << "' - using segment" << std::endl;
  }
  batch = std::make_unique<Torvex::Net::DatagramBatch>(
      static_cast<std::size_t>(datagrams), packet_size + HEADER_ROOM, COPY_LIMIT,
      mode == "multiple" ? Torvex::Net::DatagramBatch::Mode::MULTIPLE : Torvex::Net::DatagramBatch::Mode::SEGMENT);
}

bool UDPOutput::send_data(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>& destinations, SendFlags) {
  stream_thread.check("UDPOutput::send_data");
  iovec entries[IOVEC_SIZE];
  std::uint32_t count = data.fill_iovec(entries, IOVEC_SIZE);
  // More pieces than one gathered send takes (a unit of a trick frame's
  // many small pieces): the datagram is copied together, whole.
  const bool flattened = count > IOVEC_SIZE;
  if (flattened) {
    const std::uint64_t length = data.get_length();
    if (length > flat.size()) flat.resize(length);
    entries[0] = {const_cast<unsigned char*>(data.get_flat_data(0, length, flat.data(), flat.size())), length};
    count = 1;
  }
  if (!batch) {
    send_now(entries, count, destinations);
    return true;
  }
  // The copy is made again for the next such unit: the batch keeps its own.
  const auto add = [&] { return flattened ? batch->add_copy(entries, count) : batch->add(entries, count); };
  if (batch_targets != &destinations) flush();
  if (!add()) {
    flush();
    // Larger than a batch slot: on its own, after those before it.
    if (!add()) {
      send_now(entries, count, destinations);
      return true;
    }
  }
  batch_targets = &destinations;
  return true;
}

bool UDPOutput::flush() {
  stream_thread.check("UDPOutput::flush");
  // In the middle of a cycle the batch must go at once: it fills again
  // right after.
  return send_batch(nullptr);
}

bool UDPOutput::end_cycle(Torvex::Net::SendRing* ring) {
  stream_thread.check("UDPOutput::end_cycle");
  return send_batch(use_ring ? ring : nullptr);
}

bool UDPOutput::send_batch(Torvex::Net::SendRing* ring) {
  // A queued batch empties itself when its results come in.
  if (!batch || batch->empty() || batch->queued()) return true;
  if (batch_targets) {
    if (ring) {
      ring_targets.clear();
      for (const Destination& destination : *batch_targets)
        ring_targets.push_back(Torvex::Net::to_sockaddr(destination.address));
      if (batch->queue(*ring, socket.fd, ring_targets)) return true;
    }
    for (const Destination& destination : *batch_targets)
      batch->send(socket.fd, Torvex::Net::to_sockaddr(destination.address));
  }
  batch->clear();
  // A refused datagram is lost for its destination only.
  return true;
}

void UDPOutput::send_now(iovec* entries, std::uint32_t count, std::vector<Destination>& destinations) {
  // A refused datagram (full buffer, unreachable peer) is lost for that
  // destination only; waiting or retrying would stall every stream of the
  // thread.
  for (Destination& destination : destinations)
    socket.csendmsg(entries, static_cast<int>(count), 0, destination.address);
}

}  // namespace Halvern::Streamer
