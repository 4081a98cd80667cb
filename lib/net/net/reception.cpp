#include "net/net/reception.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <string_view>

#include "foundation/log/stream.h"
#include "foundation/time/clock.h"
#include "net/net/socket_address.h"
#include "net/net/tcp_server.h"

namespace Torvex::Net {

namespace {

// Connections accepted in one pass, so that parked ones are still looked at
// under a flood of new ones.
constexpr int ACCEPT_BURST = 64;
// Longest poll wait; deadlines are checked at least this often.
constexpr int LONGEST_WAIT_MS = 1000;
// Poll wait while requests wait for a worker.
constexpr int WORKER_WAIT_MS = 10;
// Seconds a connection woken short of its low-water mark, with its head
// still coming, waits before it is looked at again.
constexpr double LOOK_AGAIN = 0.1;

double now_seconds() { return Time::Clock::system().monotonic(); }

// `first` followed by `then`, as one view; `joined` holds the bytes when
// both have some.
std::string_view join(std::string_view first, std::string_view then, std::string& joined) {
  if (first.empty()) return then;
  joined.reserve(first.size() + then.size());
  joined.append(first).append(then);
  return joined;
}

}  // namespace

bool Reception::resource_shortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

Reception::Reception(TCPServer& owner) : server(owner), wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Reception::~Reception() {
  if (wake_fd != -1) ::close(wake_fd);
}

void Reception::wake() {
  if (wake_fd == -1) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
}

void Reception::give_back(std::unique_ptr<TCPConnection> connection) {
  {
    MT::Mutex::Lock guard(mutex);
    returned.push_back(std::move(connection));
  }
  wake();
}

void Reception::closed(EndPoint client) {
  MT::Mutex::Lock guard(mutex);
  --open;
  auto found = per_address.find(client.host.address);
  if (found != per_address.end() && --found->second <= 0) per_address.erase(found);
}

void Reception::hold(int fd) {
  MT::Mutex::Lock guard(mutex);
  holds.insert(fd);
}

void Reception::release(int fd) {
  {
    MT::Mutex::Lock guard(mutex);
    if (holds.erase(fd) == 0) return;
    released.push_back(fd);
  }
  wake();
}

void Reception::forget(int fd) {
  MT::Mutex::Lock guard(mutex);
  holds.erase(fd);
}

int Reception::open_count() {
  MT::Mutex::Lock guard(mutex);
  return open;
}

std::vector<std::unique_ptr<TCPConnection>> Reception::take_all() {
  std::vector<std::unique_ptr<TCPConnection>> all;
  {
    MT::Mutex::Lock guard(mutex);
    all.swap(returned);
  }
  for (auto& connection : parked)
    if (connection) all.push_back(std::move(connection));
  for (auto& connection : ready) all.push_back(std::move(connection));
  parked.clear();
  ready.clear();
  waiting.store(0, std::memory_order_relaxed);
  return all;
}

void Reception::set_low_water(TCPConnection& connection, int bytes) {
  if (connection.low_water == bytes) return;
  if (::setsockopt(connection.fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0) connection.low_water = bytes;
}

void Reception::make_ready(std::unique_ptr<TCPConnection>& connection) {
  // A worker reads it blocking: any byte must do.
  set_low_water(*connection, 1);
  connection->request_bytes = 0;
  connection->look_again = 0;
  ready.push_back(std::move(connection));
  waiting.store(static_cast<int>(ready.size()), std::memory_order_relaxed);
}

void Reception::let_go(std::unique_ptr<TCPConnection>& connection) {
  if (connection->socket) {
    connection->expired = true;
    make_ready(connection);
  } else {
    drop(connection);
  }
}

void Reception::drop(std::unique_ptr<TCPConnection>& connection) {
  const EndPoint client = connection->client;
  connection.reset();
  closed(client);
}

bool Reception::request_buffered(TCPConnection& connection, double now) {
  connection.head_started = 0;
  connection.request_bytes = 0;
  if (connection.socket && connection.socket->buffered() > 0) return true;
  // Bytes of the next request may already have been read with the last.
  const std::string_view unread = connection.stream ? connection.stream->unread() : std::string_view();
  if (unread.empty()) return false;
  const std::size_t size = server.request_size(unread);
  if (size > 0 && size <= unread.size()) return true;
  connection.head_started = now;
  connection.request_bytes = size;
  return false;
}

void Reception::take_returned(double now) {
  std::vector<std::unique_ptr<TCPConnection>> back;
  {
    MT::Mutex::Lock guard(mutex);
    back.swap(returned);
    for (auto& connection : back) connection->held = is_held(connection->fd);
  }
  for (auto& connection : back) {
    connection->last_activity = now;
    if (connection->held) {
      // Looked at once it is let go.
      connection->head_started = 0;
      connection->request_bytes = 0;
    } else if (request_buffered(*connection, now)) {
      make_ready(connection);
      continue;
    }
    parked.push_back(std::move(connection));
  }
}

void Reception::apply_holds(double now) {
  std::vector<int> loose;
  {
    MT::Mutex::Lock guard(mutex);
    loose.swap(released);
  }
  if (loose.empty()) return;
  // A hold is taken while a worker serves the connection, never while it
  // is parked: a parked held connection named here is released for good.
  std::sort(loose.begin(), loose.end());
  for (auto& connection : parked) {
    if (!connection || !connection->held || !std::binary_search(loose.begin(), loose.end(), connection->fd)) continue;
    connection->held = false;
    // Its request may have come while it was held: the kernel holds it,
    // and poll, already told, says nothing more.
    connection->last_activity = now;
    if (request_buffered(*connection, now))
      make_ready(connection);
    else
      inspect(connection, POLLIN, now);
  }
}

bool Reception::admit(EndPoint client, bool may_evict) {
  int from_address = 0;
  int in_all = 0;
  {
    MT::Mutex::Lock guard(mutex);
    auto found = per_address.find(client.host.address);
    if (found != per_address.end()) from_address = found->second;
    in_all = open;
  }
  if (server.max_per_address > 0 && from_address >= server.max_per_address &&
      !(may_evict && server.idle_gives_way && evict_one(&client.host.address))) {
    Log::Error() << server.name << " refused a connection from " << client << ": " << from_address
                 << " connections from that address are open" << std::endl;
    return false;
  }
  if (server.max_connections > 0 && in_all >= server.max_connections && !(may_evict && evict_one())) {
    Log::Error() << server.name << " refused a connection from " << client << ": " << in_all << " connections are open"
                 << std::endl;
    return false;
  }
  MT::Mutex::Lock guard(mutex);
  ++open;
  ++per_address[client.host.address];
  return true;
}

// The connection that has waited longest for its next request, with no part
// of one in yet, makes room.
bool Reception::evict_one(const std::uint32_t* address) {
  std::unique_ptr<TCPConnection>* oldest = nullptr;
  for (auto& connection : parked) {
    if (!connection || connection->head_started != 0 || connection->expired || connection->held) continue;
    if (address && connection->client.host.address != *address) continue;
    // One accepted in this pass has not been looked at yet: its request may
    // be there.
    if (connection->last_activity >= accept_pass) continue;
    if (!oldest || connection->last_activity < (*oldest)->last_activity) oldest = &connection;
  }
  if (!oldest) return false;
  if (address)
    Log::Summary() << server.name << " has " << server.max_per_address << " connections from " << (*oldest)->client.host
                   << ": closing the longest-idle one, " << (*oldest)->client << std::endl;
  else
    Log::Summary() << server.name << " is full: closing the longest-idle connection, from " << (*oldest)->client
                   << std::endl;
  let_go(*oldest);
  return true;
}

void Reception::accept_all(double now) {
  accept_pass = now;
  // Connections handed back since the top of the loop can make room.
  take_returned(now);
  for (int accepted = 0; accepted < ACCEPT_BURST; ++accepted) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(server.fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      if (resource_shortage(errno)) accept_paused_until = now + SHORTAGE_PAUSE;
      return;
    }
    const EndPoint client = from_sockaddr(peer);
    if (!server.verify(client) || !admit(client, true)) {
      ::close(fd);
      continue;
    }
    parked.push_back(std::make_unique<TCPConnection>(fd, client, now));
  }
}

void Reception::inspect(std::unique_ptr<TCPConnection>& connection, short events, double now) {
  if (connection->socket && connection->socket->buffered() > 0) {
    make_ready(connection);
    return;
  }
  // Once its head has told the size, what has arrived is only counted.
  const bool counting = connection->request_bytes > 0;
  ssize_t n = -1;
  if (counting) {
    int queued = 0;
    if (::ioctl(connection->fd, FIONREAD, &queued) == 0) n = queued;
  } else {
    n = ::recv(connection->fd, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    // Gone: the front end, if it has seen the connection, cleans up.
    let_go(connection);
    return;
  }
  connection->last_activity = now;
  if (connection->head_started == 0) connection->head_started = now;
  const std::string_view unread = connection->stream ? connection->stream->unread() : std::string_view();
  const std::size_t have = unread.size() + static_cast<std::size_t>(n);
  if (!counting) {
    std::string joined;
    const std::size_t size =
        server.request_size(join(unread, std::string_view(peeked.data(), static_cast<std::size_t>(n)), joined));
    // Past the window untold, the reader judges.
    if ((size > 0 && size <= have) || (size == 0 && static_cast<std::size_t>(n) >= peeked.size())) {
      make_ready(connection);
      return;
    }
    if (size > 0) {
      // The head is in: its body has as long again.
      connection->request_bytes = size;
      connection->head_started = now;
    }
  } else if (have >= connection->request_bytes) {
    make_ready(connection);
    return;
  }
  // A peer that has closed can never finish its request.
  if (events & (POLLRDHUP | POLLHUP | POLLERR)) {
    let_go(connection);
    return;
  }
  // Woken short of the mark. With the head in, the kernel may take no more
  // of a body larger than its buffer until some is read: a worker reads it.
  // A head still coming fits, and such a wake only tells that the kernel is
  // short of memory (a crowd of full receive queues): handed to a worker, a
  // head sent a byte at a time would keep it until the deadline. It is
  // looked at again shortly instead.
  if (n < connection->low_water) {
    if (connection->request_bytes > 0) {
      make_ready(connection);
    } else {
      connection->look_again = now + LOOK_AGAIN;
    }
    return;
  }
  const std::size_t wanted =
      connection->request_bytes > 0 ? connection->request_bytes - unread.size() : static_cast<std::size_t>(n) + 1;
  set_low_water(*connection, static_cast<int>(std::min<std::size_t>(wanted, INT_MAX)));
}

double Reception::due(const TCPConnection& connection) const {
  if (connection.held) return 0;
  if (connection.head_started != 0)
    return server.request_timeout > 0 ? connection.head_started + server.request_timeout : 0;
  // A new connection has as long to begin its first request as a request
  // has to arrive, so that connections which never send one are released.
  if (!connection.socket && server.request_timeout > 0) {
    const double begin = connection.last_activity + server.request_timeout;
    return server.idle_timeout > 0 ? std::min(begin, connection.last_activity + server.idle_timeout) : begin;
  }
  return server.idle_timeout > 0 ? connection.last_activity + server.idle_timeout : 0;
}

void Reception::expire(double now) {
  for (auto& connection : parked) {
    if (!connection) continue;
    const double deadline = due(*connection);
    if (deadline == 0 || now < deadline) continue;
    if (connection->head_started != 0)
      Log::Error() << server.name << ": request from " << connection->client << " not complete within "
                   << server.request_timeout << " s - closing" << std::endl;
    else if (!connection->socket)
      Log::Detail() << server.name << ": no request from " << connection->client << " within " << server.request_timeout
                    << " s - closing" << std::endl;
    let_go(connection);
  }
}

void Reception::look_again(double now) {
  for (auto& connection : parked) {
    if (!connection || connection->look_again == 0 || now < connection->look_again) continue;
    connection->look_again = 0;
    inspect(connection, POLLIN, now);
  }
}

void Reception::dispatch() {
  while (!ready.empty()) {
    TCPWorkerThread* worker = server.pool.try_remove();
    if (!worker) {
      if (!saturated) {
        saturated = true;
        Log::Error() << server.name << " has no free worker: " << server.pool.busy_count() << " requests in progress"
                     << std::endl;
      }
      return;
    }
    if (saturated) {
      saturated = false;
      Log::Summary() << server.name << " has free workers again" << std::endl;
    }
    const auto next = next_ready();
    worker->assign(&server, std::move(*next));
    ready.erase(next);
    waiting.store(static_cast<int>(ready.size()), std::memory_order_relaxed);
    worker->kick();
  }
}

std::deque<std::unique_ptr<TCPConnection>>::iterator Reception::next_ready() {
  // A free worker goes to the address with the fewest connections, the
  // longest waiting of it first: a crowd from a few addresses that keeps
  // every worker busy never keeps a newcomer from another one waiting
  // behind its whole queue.
  MT::Mutex::Lock guard(mutex);
  return std::ranges::min_element(ready, {}, [this](const std::unique_ptr<TCPConnection>& connection) {
    const auto found = per_address.find(connection->client.host.address);
    return found == per_address.end() ? 0 : found->second;
  });
}

int Reception::poll_timeout(double now) const {
  if (!ready.empty()) return WORKER_WAIT_MS;
  double wait = LONGEST_WAIT_MS / 1000.0;
  for (const auto& connection : parked) {
    if (!connection) continue;
    const double deadline = due(*connection);
    if (deadline != 0) wait = std::min(wait, deadline - now);
    if (connection->look_again != 0) wait = std::min(wait, connection->look_again - now);
  }
  if (accept_paused_until > now) wait = std::min(wait, accept_paused_until - now);
  return std::max(0, static_cast<int>(wait * 1000.0) + 1);
}

void Reception::run() {
  const int flags = ::fcntl(server.fd, F_GETFL);
  if (flags != -1) ::fcntl(server.fd, F_SETFL, flags | O_NONBLOCK);
  peeked.resize(std::max<std::size_t>(server.request_window(), 1));
  std::vector<pollfd> set;
  while (server.alive) {
    double now = now_seconds();
    take_returned(now);
    apply_holds(now);
    parked.erase(std::remove(parked.begin(), parked.end(), nullptr), parked.end());
    dispatch();

    set.clear();
    const bool accepting = accept_paused_until <= now;
    set.push_back({accepting ? server.fd : -1, POLLIN, 0});
    set.push_back({wake_fd, POLLIN, 0});
    for (const auto& connection : parked)
      set.push_back(
          {connection->fd,
           static_cast<short>(connection->held || connection->look_again != 0 ? POLLRDHUP : POLLIN | POLLRDHUP), 0});
    const int result = ::poll(set.data(), set.size(), poll_timeout(now));
    if (!server.alive) break;
    now = now_seconds();
    if (result > 0) {
      if (set[1].revents) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(wake_fd, &count, sizeof count);
      }
      // Parked connections first: accepting appends to `parked`.
      for (size_t i = 2; i < set.size(); ++i) {
        auto& connection = parked[i - 2];
        if (!set[i].revents || !connection) continue;
        // A held connection is watched for its peer's hang-up alone.
        if (connection->held)
          let_go(connection);
        else
          inspect(connection, set[i].revents, now);
      }
      if (set[0].revents) accept_all(now);
    }
    look_again(now);
    expire(now);
    parked.erase(std::remove(parked.begin(), parked.end(), nullptr), parked.end());
  }
}

}  // namespace Torvex::Net
