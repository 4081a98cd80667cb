#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "net/net/send_ring.h"

namespace Torvex::Net {

// The bytes of several units bound for the same stream connections,
// gathered so that each connection gets them with one system call: one
// gathered send by write, or one message per connection on the thread's
// SendRing by queue (and, once the ring's results are in, finish). What
// reaches a connection is the same as one send per unit: every byte, in
// the order added. Nothing waits for room: what a connection did not take
// at once is for the caller to keep (copy_rest) and send later.
//
// Memory contract: add keeps pointers to the caller's parts and copies only
// the small ones (at most copy_limit bytes, such as a framing header
// rewritten for every unit). Every byte a larger part points at must stay
// alive and unchanged until the batch is cleared; the batch never writes
// to it.
//
// Storage is sized once at construction (queue's messages grow with the
// connections, once); add, write and finish allocate nothing and take no
// lock, and copy_rest only grows the caller's vector. Thread contract: one thread at a time (the stream thread that
// serves the output).
class WriteBatch {
public:
  // Room for max_parts parts (at most IOV_MAX, so that one call takes
  // them all); parts of at most copy_limit bytes are copied in.
  WriteBatch(std::size_t max_parts, std::size_t copy_limit);
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  // Appends the parts, under the memory contract above; false (nothing
  // added) when they do not fit, or while queued().
  bool add(const iovec* parts, std::size_t count);
  bool empty() const { return length == 0; }
  // Bytes held.
  std::size_t size() const { return length; }
  // Sent to its connections through a ring and not yet finished.
  bool queued() const { return queued_count > 0; }
  // Queued, and some of its sends still without a result: the ring has
  // not been submitted yet.
  bool awaiting() const;

  // Writes the batch to fd from byte `from` on (what an earlier send
  // took), as much as the connection takes without waiting. Returns the
  // batch's bytes it has taken in all (size() once it has them all), or -1
  // when the connection failed (errno says why).
  long write(int fd, std::size_t from = 0);
  // Queues one non-blocking send of the whole batch to each of fds on the
  // ring (submitting what the ring holds when it is full); false, with
  // nothing queued, when there is nothing to send or no connection. The
  // descriptors stay open until finish.
  bool queue(SendRing& ring, std::span<const int> fds);
  // Once the ring has been submitted (every result is in): the batch is no
  // longer queued, and result(i) is what the send to the i-th of the fds
  // queued returned (bytes taken, or -errno) until the next queue.
  void finish() { queued_count = 0; }
  int result(std::size_t i) const { return messages[i].result; }
  // Appends the batch's bytes from `from` on to `to`.
  void copy_rest(std::size_t from, std::vector<unsigned char>& to) const;
  // Empties the batch; from here on it holds no pointer to the caller's
  // memory. Not while queued().
  void clear();

private:
  // One connection's send on the ring; its header points at the batch's
  // parts, which the kernel only reads.
  struct Message final : SendRing::Completion {
    int fd = -1;
    int result = 0;  // bytes sent, or -errno
    bool done = false;
    msghdr header{};
    void completed(int value) override {
      result = value;
      done = true;
    }
  };

  const std::size_t max_parts;
  const std::size_t copy_limit;
  // Copied bytes, back to back; a part is copied only when it is at most
  // copy_limit long, so max_parts * copy_limit always suffices.
  std::unique_ptr<unsigned char[]> copies;
  std::size_t copied = 0;
  std::vector<iovec> parts;    // in order; `used` of them
  std::vector<iovec> scratch;  // write's copy of them, trimmed as it goes
  std::size_t used = 0;
  std::size_t length = 0;
  std::vector<Message> messages;  // queue's; grows, never shrinks
  std::size_t queued_count = 0;
};

}  // namespace Torvex::Net
