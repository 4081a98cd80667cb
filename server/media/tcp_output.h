#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/output.h"

namespace Halvern::Streamer {

// "tcp": writes each packet buffer, whole, to the connection of every
// destination (plain TCP, and with framing filters HTTP or RTSP-interleaved
// delivery). The connections belong to the controllers that accepted them.
//
// The output keeps its own duplicate of each lent descriptor, taken when it
// is attached to its stream (for the stream's first destinations) or the
// first time a later destination is met, so that a controller closing its
// connection (and the number being reused for another client) can never
// make this stream write into someone else's connection. A duplicate is
// closed once its destination has left the list, after the final unit, and
// by the destructor.
//
// A write waits for a slow peer at most the send time-out ("send/@timeout",
// seconds, default 5) and then fails the stream, so that one client cannot
// hold up the other streams of its stream thread for ever.
//
// Thread contract: built and attached on the thread that starts the stream;
// send_data() on the stream's stream thread only, holding the stream's
// output mutex for all destinations (controllers writing replies on the same
// connection take the same mutex). `connections` is touched only by
// attach() (before the stream thread has the stream), send_data() and the
// destructor.
class TCPOutput : public Output {
public:
  static constexpr std::uint32_t IOVEC_SIZE = 128;

  explicit TCPOutput(Torvex::XML::Element& config);
  ~TCPOutput() override;

  bool send_data(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>& destinations, SendFlags flags) override;
  void attach(Stream* s) override;
  bool sends_on_connection() const override { return true; }
  bool peer_closed() const override { return closed_by_peer.load(std::memory_order_relaxed); }

private:
  // Our own descriptor for a lent one; -1 when there is none.
  int connection_for(int lent);
  bool write_unit(int fd, const Torvex::Misc::SegmentBuffer& data) const;
  bool write_entries(int fd, iovec* entries, int count) const;
  void close_connections();
  void drop_departed(const std::vector<Destination>& destinations);

  int timeout_ms;
  std::vector<std::pair<int, int>> connections;  // lent descriptor, our duplicate
  // Set by the stream thread when a write finds the peer gone.
  mutable std::atomic<bool> closed_by_peer{false};
};

}  // namespace Halvern::Streamer
