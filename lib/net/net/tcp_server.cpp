#include "net/net/tcp_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/log/stream.h"
#include "foundation/mt/sleep.h"
#include "net/net/socket_address.h"
#include "net/net/tcp_client.h"

namespace Torvex::Net {

namespace {

unsigned bounded(int max_threads) {
  return static_cast<unsigned>(max_threads > 0 ? max_threads : TCPServer::default_max_threads);
}

// Out of descriptors or memory: accept fails at once until something is
// released, so the loop must pause instead of spinning.
bool resource_shortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

TCPServer::TCPServer(EndPoint address_, int backlog_, int min_spare_threads, int max_threads)
    : address(address_),
      backlog(backlog_),
      pool(static_cast<unsigned>(min_spare_threads > 0 ? min_spare_threads : 0), bounded(max_threads),
           false),
      name("Server on " + address_.str()) {
  start_listen();
}

TCPServer::~TCPServer() { shutdown(); }

void TCPServer::start_listen() {
  if (fd == -1) {
    alive = false;
    return;
  }
  enable_reuse();
  if (!bind(address) || ::listen(fd, backlog) != 0) {
    close();
    alive = false;
  }
}

void TCPServer::stop_accepting() {
  MT::Mutex::Lock guard(accept_mutex);
  alive = false;
  if (!listener_closed && fd != -1) ::shutdown(fd, SHUT_RDWR);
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
}

bool TCPServer::client_waiting() const {
  pollfd listener{fd, POLLIN, 0};
  return ::poll(&listener, 1, 0) > 0 && (listener.revents & POLLIN);
}

bool TCPServer::verify(EndPoint) { return true; }

std::unique_ptr<TCPSocket> TCPServer::create_client_socket(int client_fd) {
  return std::make_unique<TCPSocket>(client_fd);
}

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

  // Every worker busy and a client waiting: logged once until a worker
  // is free again.
  bool saturated = false;
  while (alive) {
    // A worker first, so that a connection is accepted only when one is
    // ready; polling keeps shutdown from waiting on a full pool.
    TCPWorkerThread* worker = pool.try_remove();
    if (!worker) {
      if (!saturated && client_waiting()) {
        saturated = true;
        Log::Error log;
        log << name << " has no free worker: " << pool.busy_count() << " connections in use" << std::endl;
      }
      MT::sleep_us(10000);
      continue;
    }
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
      if (client_fd < 0 && resource_shortage(error)) MT::sleep_us(100000);
      continue;
    }
    EndPoint client = from_sockaddr(peer);
    if (verify(client)) {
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
  int client_fd = client.fd;
  client.fd = -1;
  worker->assign(this, client_fd, remote);
  worker->kick();
  return client_fd;
}

}  // namespace Torvex::Net
