#include "net/net/send_ring.h"

#include <linux/io_uring.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace Torvex::Net {

namespace {

int ring_setup(unsigned entries, io_uring_params& params) {
  return static_cast<int>(::syscall(__NR_io_uring_setup, entries, &params));
}

long ring_enter(int fd, unsigned to_submit, unsigned min_complete, unsigned flags) {
  return ::syscall(__NR_io_uring_enter, fd, to_submit, min_complete, flags, nullptr, 0);
}

void* map(int fd, std::size_t size, off_t offset) {
  void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, offset);
  return at == MAP_FAILED ? nullptr : at;
}

template <typename T>
T* at(void* base, std::size_t offset) {
  return reinterpret_cast<T*>(static_cast<unsigned char*>(base) + offset);
}

// The ring's head and tail words are written by the kernel on one side and
// by this thread on the other.
unsigned load_acquire(unsigned* word) { return std::atomic_ref<unsigned>(*word).load(std::memory_order_acquire); }
void store_release(unsigned* word, unsigned value) {
  std::atomic_ref<unsigned>(*word).store(value, std::memory_order_release);
}

}  // namespace

std::unique_ptr<SendRing> SendRing::open(unsigned wanted) {
  io_uring_params params{};
  const int fd = ring_setup(wanted, params);
  if (fd < 0) return nullptr;
  std::unique_ptr<SendRing> ring(new SendRing());
  ring->owner.bind();
  ring->ring_fd = fd;
  // The caller reports why: the errno of the failed mapping, not of the
  // clean-up.
  const auto fail = [&ring] {
    const int error = errno;
    ring.reset();
    errno = error;
    return nullptr;
  };
  ring->entries = params.sq_entries;
  ring->sq_map_size = params.sq_off.array + params.sq_entries * sizeof(unsigned);
  ring->cq_map_size = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
  const bool single = params.features & IORING_FEAT_SINGLE_MMAP;
  if (single) ring->sq_map_size = ring->cq_map_size = std::max(ring->sq_map_size, ring->cq_map_size);
  ring->sq_map = map(fd, ring->sq_map_size, IORING_OFF_SQ_RING);
  if (!ring->sq_map) return fail();
  if (single) {
    ring->cq_map = ring->sq_map;
  } else {
    ring->cq_map = map(fd, ring->cq_map_size, IORING_OFF_CQ_RING);
    if (!ring->cq_map) return fail();
  }
  ring->sqes_size = params.sq_entries * sizeof(io_uring_sqe);
  ring->sqes = static_cast<io_uring_sqe*>(map(fd, ring->sqes_size, IORING_OFF_SQES));
  if (!ring->sqes) return fail();

  ring->sq_head = at<unsigned>(ring->sq_map, params.sq_off.head);
  ring->sq_tail = at<unsigned>(ring->sq_map, params.sq_off.tail);
  ring->sq_mask = *at<unsigned>(ring->sq_map, params.sq_off.ring_mask);
  ring->sq_array = at<unsigned>(ring->sq_map, params.sq_off.array);
  ring->cq_head = at<unsigned>(ring->cq_map, params.cq_off.head);
  ring->cq_tail = at<unsigned>(ring->cq_map, params.cq_off.tail);
  ring->cq_mask = *at<unsigned>(ring->cq_map, params.cq_off.ring_mask);
  ring->cqes = at<io_uring_cqe>(ring->cq_map, params.cq_off.cqes);
  ring->local_tail = *ring->sq_tail;
  // Slot i of the submission array always names entry i.
  for (unsigned i = 0; i < ring->entries; ++i) ring->sq_array[i] = i;
  return ring;
}

SendRing::~SendRing() {
  if (sqes) ::munmap(sqes, sqes_size);
  if (cq_map && cq_map != sq_map) ::munmap(cq_map, cq_map_size);
  if (sq_map) ::munmap(sq_map, sq_map_size);
  if (ring_fd >= 0) ::close(ring_fd);
}

bool SendRing::add(int socket, const msghdr& message, std::uint64_t tag) {
  owner.check("SendRing::add");
  if (added == entries) return false;
  io_uring_sqe& entry = sqes[local_tail & sq_mask];
  std::memset(&entry, 0, sizeof entry);
  entry.opcode = IORING_OP_SENDMSG;
  entry.fd = socket;
  entry.addr = reinterpret_cast<std::uint64_t>(&message);
  entry.len = 1;
  // A full socket buffer loses the datagrams, as a direct send would; the
  // kernel would otherwise wait for room and hold up the whole submit. A
  // connection whose peer has gone gives EPIPE, never a signal.
  entry.msg_flags = MSG_DONTWAIT | MSG_NOSIGNAL;
  entry.user_data = tag;
  ++local_tail;
  ++added;
  return true;
}

unsigned SendRing::reap(const std::function<void(std::uint64_t, int)>& deliver) {
  unsigned head = *cq_head;
  const unsigned tail = load_acquire(cq_tail);
  unsigned n = 0;
  for (; head != tail; ++head, ++n) {
    const io_uring_cqe& done = cqes[head & cq_mask];
    deliver(done.user_data, done.res);
  }
  store_release(cq_head, head);
  return n;
}

void SendRing::refuse_unsubmitted(int error, const std::function<void(std::uint64_t, int)>& deliver) {
  // The kernel reads the submission ring only inside io_uring_enter, so
  // what it has not taken can be withdrawn by moving the tail back.
  const unsigned head = load_acquire(sq_head);
  for (unsigned i = head; i != local_tail; ++i) deliver(sqes[i & sq_mask].user_data, -error);
  local_tail = head;
  store_release(sq_tail, head);
}

void SendRing::submit(const std::function<void(std::uint64_t tag, int result)>& deliver) {
  owner.check("SendRing::submit");
  if (added == 0) return;
  store_release(sq_tail, local_tail);
  auto unsubmitted = static_cast<unsigned>(added);
  unsigned awaited = 0;
  added = 0;
  bool backlog = false;  // the kernel is short of room until results are reaped
  while (unsubmitted > 0 || awaited > 0) {
    // Waiting for all is asked for only once everything is in: a message
    // the kernel refuses at submission stops the submission, and a wait for
    // results that will never come would not end. Sends to non-blocking
    // sockets mostly complete inside the submission, so one call usually
    // does all.
    unsigned min_complete = 0;
    if (unsubmitted == 0)
      min_complete = awaited;
    else if (backlog)
      min_complete = 1;
    const long n = ring_enter(ring_fd, unsubmitted, min_complete, min_complete ? IORING_ENTER_GETEVENTS : 0);
    backlog = false;
    if (n >= 0) {
      unsubmitted -= static_cast<unsigned>(n);
      awaited += static_cast<unsigned>(n);
    } else if (errno == EINTR) {
    } else if ((errno == EAGAIN || errno == EBUSY) && awaited > 0) {
      backlog = true;
    } else if (unsubmitted > 0) {
      refuse_unsubmitted(errno, deliver);
      unsubmitted = 0;
    } else {
      // Messages in flight point at their owners' memory: their results
      // must be waited for, whatever the ring says meanwhile.
      sched_yield();
    }
    awaited -= reap(deliver);
  }
}

void SendRing::submit_completions() {
  submit([](std::uint64_t tag, int result) { reinterpret_cast<Completion*>(tag)->completed(result); });
}

}  // namespace Torvex::Net
