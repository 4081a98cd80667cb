#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <vector>

#include "core/output.h"
#include "net/net/udp_socket.h"

namespace Halvern::Streamer {

// "udp": sends each packet buffer as one datagram to every destination, from
// one non-blocking socket bound to the output's source address. A datagram
// the system refuses is lost for that destination only.
// Thread contract: built and attached on the thread that starts the stream;
// send_data() on the stream's stream thread only. No lock.
class UDPOutput : public Output {
 public:
  static constexpr std::uint32_t IOVEC_SIZE = 128;

  explicit UDPOutput(Torvex::XML::Element& config);

  bool send_data(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>& destinations,
                 SendFlags flags) override;

 private:
  Torvex::Net::UDPSocket socket;
  // Read and kept: a sender needs no group membership to send to a group.
  bool join_multicast = false;
};

}  // namespace Halvern::Streamer
