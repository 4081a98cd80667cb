#include "net/net/tcp_worker_thread.h"

#include <cxxabi.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "net/net/tcp_server.h"

namespace Torvex::Net {

TCPWorkerThread::~TCPWorkerThread() { cancel(); }

void TCPWorkerThread::assign(TCPServer* server, int client_fd, EndPoint client) {
  this->server = server;
  this->client = client;
  MT::Mutex::Lock guard(fd_mutex);
  this->client_fd = client_fd;
}

int TCPWorkerThread::release_fd() {
  MT::Mutex::Lock guard(fd_mutex);
  int fd = client_fd;
  client_fd = -1;
  return fd;
}

void TCPWorkerThread::run() {
  int fd;
  {
    MT::Mutex::Lock guard(fd_mutex);
    fd = client_fd;
  }
  std::unique_ptr<TCPSocket> socket;
  // Declared after the socket so that it runs first on every way out,
  // cancellation included: die() must stop seeing the descriptor before
  // the socket closes it.
  struct Release {
    TCPWorkerThread& worker;
    ~Release() { worker.release_fd(); }
  } release{*this};

  try {
    socket.reset(server->create_client_socket(fd));
    if (!socket) {
      ::close(release_fd());
      return;
    }
    if (server->idle_timeout > 0) socket->set_timeout(server->idle_timeout);
    server->process(*socket, client);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // The connection ends with the job; the worker stays fit for the next.
    if (!socket) ::close(release_fd());
  }
}

void TCPWorkerThread::die(bool wait) {
  {
    MT::Mutex::Lock guard(fd_mutex);
    if (client_fd != -1) ::shutdown(client_fd, SHUT_RDWR);
  }
  MT::PoolThread::die(wait);
}

}  // namespace Torvex::Net
