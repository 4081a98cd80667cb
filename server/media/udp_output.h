#pragma once

#include <netinet/in.h>
#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/output.h"
#include "foundation/mt/owner_thread.h"
#include "net/net/datagram_batch.h"
#include "net/net/udp_socket.h"

namespace Halvern::Streamer {

// "udp": sends each packet buffer as one datagram to every destination, from
// one non-blocking socket bound to the output's source address. A datagram
// the system refuses is lost for that destination only.
// By default the datagrams of one cycle are gathered in a batch and go out
// together at flush, with one system call per destination where the kernel
// allows ("batch/@mode": "segment", "multiple", or "off" for one call per
// datagram as they come). At the end of a stream thread's cycle
// (end_cycle), a batch of offload sends goes on the thread's SendRing, when
// it has one, with the other streams' ("batch/@ring", default "yes"): it is
// held, and holds_data() stays true, until the thread has submitted the
// ring and the results are in.
// A unit of more pieces than one gathered send takes (IOVEC_SIZE) is copied
// together and goes out whole as any other.
// A batch points at the bytes of each unit rather than copying them, except
// for parts of at most COPY_LIMIT bytes: the bytes of longer parts must stay
// alive and unchanged until the next flush(). The stream's read buffers do
// (a stream changes them only once holds_data() is false); a filter keeps
// the bytes it adds of its own in parts no longer than COPY_LIMIT.
// Thread contract: built and attached on the thread that starts the stream;
// send_data(), flush(), end_cycle() and holds_data() on the stream's stream
// thread only (the first to send; checked in debug builds).
// No lock.
class UDPOutput : public Output {
public:
  static constexpr std::uint32_t IOVEC_SIZE = 128;
  // Room in a batch slot beyond the packet size for the filters' headers.
  static constexpr std::uint32_t HEADER_ROOM = 64;
  // Parts this short are copied into the batch: a filter's header,
  // rewritten for every unit, or a few bytes of a buffer's end.
  static constexpr std::uint32_t COPY_LIMIT = 64;

  explicit UDPOutput(Torvex::XML::Element& config);

  bool send_data(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>& destinations, SendFlags flags) override;
  bool flush() override;
  bool end_cycle(Torvex::Net::SendRing* ring) override;
  bool holds_data() const override { return batch && !batch->empty(); }

private:
  void send_now(iovec* entries, std::uint32_t count, std::vector<Destination>& destinations);
  // Sends the batch, or queues it on `ring` when there is one.
  bool send_batch(Torvex::Net::SendRing* ring);

  Torvex::MT::OwnerThread stream_thread;
  Torvex::Net::UDPSocket socket;
  std::unique_ptr<Torvex::Net::DatagramBatch> batch;  // null: batching off
  // The list the batched datagrams are for; the stream thread's own copy,
  // which nobody edits before the stream thread flushes and switches.
  std::vector<Destination>* batch_targets = nullptr;
  // The batch's destinations as the ring's messages take them; reused.
  std::vector<sockaddr_in> ring_targets;
  bool use_ring = true;
  // Read and kept: a sender needs no group membership to send to a group.
  bool join_multicast = false;
  // A unit of more pieces than IOVEC_SIZE, copied together: as long as a
  // unit with the filters' headers, so that it grows only for a unit
  // longer than that.
  std::vector<unsigned char> flat;
};

}  // namespace Halvern::Streamer
