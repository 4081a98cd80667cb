#include "media/tcp_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "core/output_filter.h"
#include "core/stream.h"
#include "core/stream_manager.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/stream.h"
#include "foundation/misc/segment_buffer.h"
#include "net/net/io_vector.h"

namespace Halvern::Streamer {
namespace {

Torvex::Init::AutoRegister<Output, TCPOutput, Torvex::XML::Element&> registration(&StreamManager::output_registry,
                                                                                  "tcp");

constexpr double DEFAULT_TIMEOUT = 5.0;

}  // namespace

TCPOutput::TCPOutput(Torvex::XML::Element& element) : Output(element) {
  double seconds = config_accessor.get_value_real("send/@timeout", DEFAULT_TIMEOUT);
  if (!(seconds > 0) || seconds > 3600) seconds = DEFAULT_TIMEOUT;
  timeout_ms = static_cast<int>(seconds * 1000);
  Torvex::Log::Detail() << "Creating TCP output with " << packet_size << " byte packets" << std::endl;
  if (!OutputFilter::check_packet_size(filters, packet_size, id)) valid = false;
}

TCPOutput::~TCPOutput() { close_connections(); }

void TCPOutput::attach(Stream* s) {
  Output::attach(s);
  // The lender may close its descriptor before the first unit goes out.
  if (s)
    for (const Destination& destination : s->get_destinations()) connection_for(destination.fd);
}

bool TCPOutput::send_data(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>& destinations, SendFlags flags) {
  bool ok = true;
  {
    // A controller writing a reply on the same connection holds this mutex,
    // so its message never lands inside a packet.
    std::optional<Torvex::MT::Mutex::Lock> lock;
    if (stream) lock.emplace(stream->get_output_mutex());
    for (Destination& destination : destinations) {
      const int fd = connection_for(destination.fd);
      if (fd < 0 || !write_unit(fd, data)) {
        ok = false;
        break;
      }
    }
  }
  // Nothing follows the final unit: let the connections go, so a controller
  // that closes its descriptor really closes the connection. The same for a
  // destination that has left the list.
  if (has(flags, SendFlags::END_OF_STREAM)) {
    close_connections();
  } else {
    drop_departed(destinations);
  }
  return ok;
}

void TCPOutput::drop_departed(const std::vector<Destination>& destinations) {
  for (auto it = connections.begin(); it != connections.end();) {
    const bool listed =
        std::any_of(destinations.begin(), destinations.end(), [&](const Destination& d) { return d.fd == it->first; });
    if (listed) {
      ++it;
    } else {
      ::close(it->second);
      it = connections.erase(it);
    }
  }
}

int TCPOutput::connection_for(int lent) {
  if (lent < 0) return -1;
  for (const auto& [from, own] : connections)
    if (from == lent) return own;
  const int own = ::fcntl(lent, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return -1;
  connections.emplace_back(lent, own);
  return own;
}

void TCPOutput::close_connections() {
  for (const auto& connection : connections) ::close(connection.second);
  connections.clear();
}

// Writes every non-empty segment, in gathers of at most IOVEC_SIZE entries,
// so a unit with more segments than one gather takes is still sent whole.
bool TCPOutput::write_unit(int fd, const Torvex::Misc::SegmentBuffer& data) const {
  iovec entries[IOVEC_SIZE];
  const std::uint32_t n = data.get_count();
  std::uint32_t i = 0;
  while (i < n) {
    int count = 0;
    for (; i < n && count < static_cast<int>(IOVEC_SIZE); ++i)
      if (data[i].length) entries[count++] = {data[i].data, static_cast<size_t>(data[i].length)};
    if (count && !write_entries(fd, entries, count)) return false;
  }
  return true;
}

bool TCPOutput::write_entries(int fd, iovec* entries, int count) const {
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline{};
  while (count > 0) {
    msghdr message{};
    message.msg_iov = entries;
    message.msg_iovlen = static_cast<size_t>(count);
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE || errno == ECONNRESET) closed_by_peer.store(true, std::memory_order_relaxed);
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      // The peer is slow: wait for room, but not past the time-out.
      const Clock::time_point now = Clock::now();
      if (deadline == Clock::time_point{}) deadline = now + std::chrono::milliseconds(timeout_ms);
      if (now >= deadline) return false;
      pollfd wait{fd, POLLOUT, 0};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      if (::poll(&wait, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
      continue;
    }
    const int left_from = Torvex::Net::consume_iovec(entries, count, static_cast<size_t>(sent));
    entries += left_from;
    count -= left_from;
  }
  return true;
}

}  // namespace Halvern::Streamer
