#include "net/net/tcp_server.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "foundation/log/escape.h"
#include "foundation/log/stream.h"
#include "foundation/time/clock.h"
#include "net/net/socket_address.h"
#include "net/net/tcp_client.h"

namespace Torvex::Net {

namespace {

// Seconds the accept loop waits for a worker before it looks again whether a
// client waits in the backlog (to log a full pool).
constexpr double BACKLOG_LOOK = 0.25;

unsigned bounded(int max_threads) {
  return static_cast<unsigned>(max_threads > 0 ? max_threads : TCPServer::default_max_threads);
}

// Connections held idle cost a descriptor each, so the process takes every
// descriptor it is allowed (once); a server holds at most half of them.
int connection_limit() {
  static std::once_flag raised;
  std::call_once(raised, [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  });
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return TCPServer::default_max_connections;
  const auto half = static_cast<long long>(limit.rlim_cur / 2);
  return static_cast<int>(std::clamp<long long>(half, 16, TCPServer::default_max_connections));
}

}  // namespace

TCPServer::TCPServer(EndPoint address_, int backlog_, int min_spare_threads, int max_threads)
    : address(address_),
      backlog(backlog_),
      pool(static_cast<unsigned>(min_spare_threads > 0 ? min_spare_threads : 0), bounded(max_threads), false),
      name("Server on " + address_.str()),
      max_connections(connection_limit()),
      reception(std::make_unique<Reception>(*this)) {
  start_listen();
}

TCPServer::~TCPServer() { shutdown(); }

void TCPServer::configure_limits(const XML::Element& element) {
  request_timeout = element.get_attr_int("request-timeout", request_timeout);
  max_per_address = element.get_attr_int("max-per-address", max_per_address);
  max_connections = element.get_attr_int("max-connections", max_connections);
}

std::string TCPServer::address_setting(const XML::Element& element, const std::string& default_address) {
  const std::string text = element.get_attr("address");
  return text.empty() ? default_address : text;
}

std::string TCPServer::port_setting(const XML::Element& element, int default_port) {
  const std::string text = element.get_attr("port");
  return text.empty() ? std::to_string(default_port) : text;
}

int TCPServer::port_number(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return 0;
  const auto last = text.find_last_not_of(" \t\r\n");
  const std::string digits = text.substr(first, last - first + 1);
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  const int port = std::stoi(digits);
  return port <= 65535 ? port : 0;
}

EndPoint TCPServer::listen_end_point(const std::string& address_text, const std::string& port_text) {
  const int port = port_number(port_text);
  // Port 0 would have the kernel pick one, where no client looks.
  if (port == 0) return {};
  return {IPAddress(address_text), port};
}

std::string TCPServer::why_unusable(const EndPoint& end_point, const std::string& address_text,
                                    const std::string& port_text) {
  if (port_number(port_text) == 0)
    return "port \"" + Log::escape(port_text) + "\" is not a whole number from 1 to 65535";
  return end_point.host.valid() ? "" : IPAddress::why_unusable(address_text);
}

std::string TCPServer::open_failure(const std::string& address_text, const std::string& port_text) const {
  const std::string why = why_unusable(address, address_text, port_text);
  return why.empty() ? std::strerror(open_error) : why;
}

void TCPServer::start_listen() {
  // Made again when the base could not: errno has changed since.
  if (fd == -1) fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd == -1) {
    open_error = errno;
    alive = false;
    return;
  }
  enable_reuse();
  if (!bind(address) || ::listen(fd, backlog) != 0) {
    open_error = errno;
    close();
    alive = false;
  }
}

void TCPServer::stop_accepting() {
  {
    MT::Mutex::Lock guard(accept_mutex);
    alive = false;
    if (!listener_closed && fd != -1) ::shutdown(fd, SHUT_RDWR);
    reception->wake();
    accept_stopped.broadcast();
  }
  // An accept loop waiting for a worker, or out a shortage, leaves now.
  pool.wake();
}

void TCPServer::shutdown() {
  stop_accepting();
  {
    // Closed only once no accept loop can still use the descriptor, which
    // could otherwise be reused meanwhile.
    MT::Mutex::Lock guard(accept_mutex);
    while (accepting > 0) accept_left.wait(accept_mutex);
    if (!listener_closed) {
      close();
      listener_closed = true;
    }
  }
  pool.shutdown();
  // Parked connections last: no worker can hand one back any more.
  for (auto& connection : reception->take_all()) close_connection(std::move(connection));
}

bool TCPServer::client_waiting() const {
  pollfd listener{fd, POLLIN, 0};
  return ::poll(&listener, 1, 0) > 0 && (listener.revents & POLLIN);
}

bool TCPServer::verify(EndPoint) { return true; }

std::unique_ptr<TCPSocket> TCPServer::create_client_socket(int client_fd) {
  return std::make_unique<TCPSocket>(client_fd);
}

std::size_t TCPServer::request_size(std::string_view) { return 1; }

std::size_t TCPServer::request_window() const { return Reception::MAX_PEEK; }

void TCPServer::opened(TCPConnection&) {}

bool TCPServer::serve(TCPConnection&) { return false; }

void TCPServer::closing(TCPConnection&) {}

void TCPServer::connection_ended(EndPoint client) { reception->closed(client); }

bool TCPServer::serve_connection(TCPConnection& connection) {
  Log::Tally::Scope scope(connection.tally);
  if (!connection.socket) {
    std::unique_ptr<TCPSocket> made = create_client_socket(connection.fd);
    if (!made) return false;
    if (idle_timeout > 0) made->set_timeout(idle_timeout);
    connection.attach(std::move(made));
    opened(connection);
  }
  if (connection.expired || !alive) return false;
  connection.socket->set_deadline(request_timeout);
  const bool keep = serve(connection);
  connection.socket->clear_deadline();
  return keep && alive;
}

void TCPServer::close_connection(std::unique_ptr<TCPConnection> connection) {
  const EndPoint client = connection->client;
  reception->forget(connection->fd);
  if (connection->socket) {
    {
      Log::Tally::Scope scope(connection->tally);
      closing(*connection);
    }
    report_tally(connection->tally, client);
  }
  connection.reset();
  connection_ended(client);
}

void TCPServer::report_tally(const Log::Tally& tally, EndPoint client) {
  if (tally.suppressed_count() == 0) return;
  Log::Summary() << name << ": connection from " << client << " closed; error lines not logged: " << tally.suppressed()
                 << std::endl;
}

void TCPServer::park(std::unique_ptr<TCPConnection> connection) { reception->give_back(std::move(connection)); }

void TCPServer::hand_back(TCPWorkerThread* worker) { pool.replace(worker); }

void TCPServer::accept_loop() {
  {
    MT::Mutex::Lock guard(accept_mutex);
    ++accepting;
  }
  struct Leave {
    TCPServer& server;
    ~Leave() {
      MT::Mutex::Lock guard(server.accept_mutex);
      --server.accepting;
      server.accept_left.broadcast();
    }
  } leave{*this};

  if (parks_connections) {
    reception->run();
    return;
  }
  // Every worker busy and a client waiting: logged once until a worker
  // is free again.
  bool saturated = false;
  const Time::Clock& clock = Time::Clock::system();
  const auto stopping = [this] { return !alive; };
  while (alive) {
    // A worker first, so that a connection is accepted only when one is
    // ready. The wait for one ends at shut-down too; it also ends now and
    // then to look whether a client has begun to wait in the backlog,
    // which nothing announces.
    TCPWorkerThread* worker = pool.try_remove();
    if (!worker && !saturated && client_waiting()) {
      saturated = true;
      Log::Error log;
      log << name << " has no free worker: " << pool.busy_count() << " connections in use" << std::endl;
    }
    if (!worker) worker = pool.remove_until(clock, clock.monotonic() + BACKLOG_LOOK, stopping);
    if (!worker) continue;
    if (saturated) {
      saturated = false;
      Log::Summary log;
      log << name << " has free workers again" << std::endl;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int client_fd = ::accept(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    int error = errno;
    if (!alive || client_fd < 0) {
      if (client_fd >= 0) ::close(client_fd);
      hand_back(worker);
      // Nothing tells when descriptors or memory are free again: the pause
      // is time itself, cut short only by a shut-down. Plain calls only:
      // with no descriptor left, a sanitizer's check on a virtual call
      // fails.
      if (client_fd < 0 && Reception::resource_shortage(error)) {
        MT::Mutex::Lock guard(accept_mutex);
        if (alive) accept_stopped.wait_for(accept_mutex, static_cast<unsigned long>(Reception::SHORTAGE_PAUSE * 1e6));
      }
      continue;
    }
    EndPoint client = from_sockaddr(peer);
    if (verify(client) && reception->admit(client)) {
      worker->assign(this, client_fd, client);
      worker->kick();
    } else {
      ::close(client_fd);
      hand_back(worker);
    }
  }
}

void TCPServer::take_over(int client_fd, EndPoint client) {
  TCPWorkerThread* worker = pool.remove();
  if (!worker) {
    ::close(client_fd);
    return;
  }
  if (!reception->admit(client)) {
    ::close(client_fd);
    hand_back(worker);
    return;
  }
  worker->assign(this, client_fd, client);
  worker->kick();
}

int TCPServer::initiate(EndPoint remote, int timeout) {
  TCPWorkerThread* worker = pool.remove();
  if (!worker) return -1;
  TCPClient client(address, remote, timeout);
  if (!client.connected) {
    hand_back(worker);
    return -1;
  }
  if (!reception->admit(remote)) {
    hand_back(worker);
    return -1;
  }
  int client_fd = client.fd;
  client.fd = -1;
  worker->assign(this, client_fd, remote);
  worker->kick();
  return client_fd;
}

}  // namespace Torvex::Net
