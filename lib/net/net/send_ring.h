#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/mt/owner_thread.h"

struct io_uring_sqe;
struct io_uring_cqe;

namespace Torvex::Net {

// Many sendmsg calls, on any sockets, made with one system call: an
// io_uring of the calling thread, driven by raw system calls. Messages are
// added, then submitted together; submit returns once every one of them
// has its result, so the memory a message points at (header, vectors,
// control, address, bytes) need live only until submit returns.
// A message is sent as a non-blocking sendmsg: a full socket buffer is a
// result (-EAGAIN), never a wait.
//
// Thread contract: one thread only, the one that opened it (checked in
// debug builds); no lock. Its owner hands it to whoever queues on it.
class SendRing {
public:
  // A message's owner: whoever queues on the ring passes its Completion,
  // so that whoever submits hands each result to its owner without knowing
  // it (see add(int, const msghdr&, Completion&)).
  class Completion {
  public:
    // result: bytes sent, or -errno.
    virtual void completed(int result) = 0;

  protected:
    ~Completion() = default;
  };

  // A ring of `entries` messages (rounded up to a power of two by the
  // kernel); null, with errno set, when the kernel refuses one (no
  // io_uring, disabled, forbidden by a filter, no locked memory left).
  static std::unique_ptr<SendRing> open(unsigned entries);
  ~SendRing();
  SendRing(const SendRing&) = delete;
  SendRing& operator=(const SendRing&) = delete;

  // Queues a sendmsg of `message` on fd; false (nothing queued) when the
  // ring is full: submit first. The message and all it points at must stay
  // alive and unchanged until submit returns.
  bool add(int fd, const msghdr& message, std::uint64_t tag);
  // As add, for a message whose result goes to `completion` by
  // submit_completions.
  bool add(int fd, const msghdr& message, Completion& completion) {
    return add(fd, message, reinterpret_cast<std::uint64_t>(&completion));
  }
  // Sends everything added, waits for every result and hands each over
  // with its tag, in the order they come; the ring is empty on return.
  // A message the kernel would not even take gets its own -errno.
  void submit(const std::function<void(std::uint64_t tag, int result)>& deliver);
  // submit for a ring whose every tag is a Completion.
  void submit_completions();

  std::size_t pending() const { return added; }
  unsigned capacity() const { return entries; }

private:
  SendRing() = default;
  // Hands over the results the kernel has posted; how many.
  unsigned reap(const std::function<void(std::uint64_t, int)>& deliver);
  // The messages the kernel has not taken get -error each and leave the ring.
  void refuse_unsubmitted(int error, const std::function<void(std::uint64_t, int)>& deliver);

  MT::OwnerThread owner;  // the opener
  int ring_fd = -1;
  unsigned entries = 0;
  std::size_t added = 0;  // queued since the last submit
  unsigned local_tail = 0;
  // The three shared mappings; the completion ring may share the first.
  void* sq_map = nullptr;
  std::size_t sq_map_size = 0;
  void* cq_map = nullptr;
  std::size_t cq_map_size = 0;
  io_uring_sqe* sqes = nullptr;
  std::size_t sqes_size = 0;
  // Inside the mappings. Head and tail are shared with the kernel:
  // read with acquire, written with release.
  unsigned* sq_head = nullptr;
  unsigned* sq_tail = nullptr;
  unsigned sq_mask = 0;
  unsigned* sq_array = nullptr;
  unsigned* cq_head = nullptr;
  unsigned* cq_tail = nullptr;
  unsigned cq_mask = 0;
  io_uring_cqe* cqes = nullptr;
};

}  // namespace Torvex::Net
