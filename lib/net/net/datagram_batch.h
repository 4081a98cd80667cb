#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "foundation/mt/owner_thread.h"
#include "net/net/send_ring.h"

namespace Torvex::Net {

// Datagrams gathered for one socket and sent to each destination with as
// few system calls as the kernel allows: one UDP segmentation-offload send
// when they are all of one size (the last may be shorter), else one
// sendmmsg. What reaches a destination is the same as one sendmsg per
// datagram: the same datagrams, sizes and order.
//
// A kernel or route that refuses segmentation offload makes the batch fall
// back to sendmmsg for good; the first such refusal in the process is
// logged, later ones are not.
//
// Memory contract: add keeps pointers to the caller's parts and copies only
// the small ones (at most copy_limit bytes, such as a header rewritten for
// every datagram) and the parts of a datagram made of more than MAX_PARTS.
// Every byte a larger part points at must stay alive and unchanged until
// the last send of the batch (or clear); the batch itself never writes to
// it.
//
// Instead of send, queue hands the offload sends to every destination to a
// SendRing as messages the batch builds in its own storage; their results
// are applied as they come, with the same rules as a direct send (a
// refusal of offload falls back to sendmmsg at once for those datagrams),
// and the batch empties itself once the last one is in. Until then it is
// queued(): it takes no datagram and must not be cleared.
//
// Storage is sized once at construction (queue's messages grow with the
// destinations, once); add and send allocate nothing and take no lock.
// Thread contract: one thread, the first that adds, sends, queues or
// clears (the stream thread that serves the output); checked in debug
// builds.
class DatagramBatch {
public:
  enum class Mode {
    SEGMENT,   // segmentation offload, sendmmsg for mixed sizes
    MULTIPLE,  // sendmmsg
  };
  // Segments the kernel takes in one offload send; bytes are bounded by
  // the largest IPv4 UDP payload as well.
  static constexpr std::size_t MAX_SEGMENTS = 64;
  static constexpr std::size_t MAX_PAYLOAD = 65507;
  // Parts of one datagram kept as they are; a datagram of more is copied
  // whole.
  static constexpr std::size_t MAX_PARTS = 8;

  // Room for max_datagrams datagrams of at most max_size bytes each; parts
  // of at most copy_limit bytes are copied in.
  DatagramBatch(std::size_t max_datagrams, std::size_t max_size, std::size_t copy_limit, Mode mode);
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // Adds the parts as one datagram, under the memory contract above; false
  // (nothing added) when the batch is full or the datagram is larger than
  // max_size.
  bool add(const iovec* parts, std::size_t count);
  // As add, but copies the datagram whole: for bytes the caller reuses
  // before the batch has gone out.
  bool add_copy(const iovec* parts, std::size_t count);
  bool empty() const { return count == 0; }
  // Sent to every destination through the ring, results not all in yet.
  bool queued() const { return awaited > 0; }
  std::size_t size() const { return count; }
  // Sends every datagram to `to`. A datagram the system refuses (a full
  // socket buffer, an unreachable peer) is lost for that destination only.
  // Returns the system calls made.
  std::size_t send(int fd, const sockaddr_in& to);
  // Queues the sends to every destination in `to` on the ring (submitting
  // what the ring holds when it is full). False, with nothing queued, when
  // the datagrams do not go as offload sends (mode, mixed sizes, no
  // destination): then send them with send. fd stays open until the
  // results are in.
  bool queue(SendRing& ring, int fd, std::span<const sockaddr_in> to);
  // Empties the batch once it has gone to every destination; from here on
  // the batch holds no pointer to the caller's memory. Not while queued().
  void clear();

  Mode get_mode() const { return mode; }
  // Whether a refusal of offload has been logged in this process: only the
  // first is.
  static bool refusal_logged();

private:
  struct Datagram {
    std::uint32_t parts_end;  // end index of its parts in `vectors`
    std::uint32_t length;     // bytes
  };

  // One offload send of datagrams [first, last) to one destination, built
  // for the ring: its header points at its own address and control.
  struct Message final : SendRing::Completion {
    DatagramBatch* batch = nullptr;
    int fd = -1;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    sockaddr_in to{};
    msghdr header{};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    void completed(int result) override { batch->sent(*this, result); }
  };

  std::size_t parts_begin(std::size_t i) const { return i ? datagrams[i - 1].parts_end : 0; }
  bool add_parts(const iovec* parts, std::size_t count, bool whole);
  bool one_size() const;
  // Datagrams of one offload send.
  std::size_t per_segmented_call() const;
  // The offload send of datagrams [first, last) to `to`, in header and
  // control (which the header points at).
  void build_segmented(msghdr& header, unsigned char* control, std::size_t control_size, const sockaddr_in& to,
                       std::size_t first, std::size_t last) const;
  // Offload off for good; the first refusal in the process is logged.
  void refused(int error);
  void sent(const Message& message, int result);
  // refusal: the errno by which the kernel refused to segment, else 0.
  std::size_t send_segmented(int fd, const sockaddr_in& to, int& refusal);
  // Datagrams [first, last) by sendmmsg.
  std::size_t send_multiple(int fd, const sockaddr_in& to, std::size_t first, std::size_t last);
  std::size_t send_single(int fd, const sockaddr_in& to);

  MT::OwnerThread owner;
  Mode mode;
  const std::size_t max_datagrams;
  const std::size_t max_size;
  const std::size_t copy_limit;
  // Copied bytes, back to back; a datagram copies at most its own length,
  // so max_datagrams * max_size always suffices. Left uninitialised: only
  // what is used is ever touched.
  std::unique_ptr<unsigned char[]> copies;
  std::size_t copied = 0;
  std::vector<iovec> vectors;  // the datagrams' parts, in order
  std::vector<Datagram> datagrams;
  std::vector<struct mmsghdr> messages;  // one per datagram
  std::size_t count = 0;
  std::vector<Message> queued_messages;  // queue's; grows, never shrinks
  std::size_t awaited = 0;               // queued messages without a result
};

}  // namespace Torvex::Net
