#include "net/net/tcp_worker_thread.h"

#include <cxxabi.h>
#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <sstream>

#include "foundation/log/stream.h"
#include "net/net/socket_error.h"
#include "net/net/tcp_server.h"

namespace Torvex::Net {

namespace {

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const SocketError& e) {
    std::ostringstream text;
    text << e;
    return text.str();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

TCPWorkerThread::~TCPWorkerThread() { cancel(); }

void TCPWorkerThread::assign(TCPServer* server_, int client_fd_, EndPoint client_) {
  server = server_;
  client = client_;
  MT::Mutex::Lock guard(fd_mutex);
  client_fd = client_fd_;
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
    socket = server->create_client_socket(fd);
    if (!socket) {
      ::close(release_fd());
      return;
    }
    if (server->idle_timeout > 0) socket->set_timeout(server->idle_timeout);
    server->process(*socket, client);
  } catch (...) {
    // Thread cancellation unwinds as a foreign exception (no C++ type): it
    // must go on. Anything else ends only this connection.
    if (!abi::__cxa_current_exception_type()) throw;
    if (!socket) ::close(release_fd());
    Log::Error log;
    log << "Connection from " << client << " dropped: " << describe(std::current_exception()) << std::endl;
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
