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

void TCPWorkerThread::assign(TCPServer* server_, std::unique_ptr<TCPConnection> job) {
  server = server_;
  client = job->client;
  MT::Mutex::Lock guard(fd_mutex);
  client_fd = job->fd;
  connection = std::move(job);
}

int TCPWorkerThread::release_fd() {
  MT::Mutex::Lock guard(fd_mutex);
  int fd = client_fd;
  client_fd = -1;
  return fd;
}

void TCPWorkerThread::serve_parked() {
  std::unique_ptr<TCPConnection> held = std::move(connection);
  // As in run(): die() must stop seeing the descriptor before it closes.
  // Cancelled at shut-down, the connection still leaves its count.
  struct Release {
    TCPWorkerThread& worker;
    std::unique_ptr<TCPConnection>& held;
    ~Release() {
      worker.release_fd();
      if (held) {
        const EndPoint gone = held->client;
        held.reset();
        worker.server->connection_ended(gone);
      }
    }
  } release{*this, held};

  bool keep = false;
  try {
    keep = server->serve_connection(*held);
  } catch (...) {
    if (!abi::__cxa_current_exception_type()) throw;
    Log::Error log;
    log << "Connection from " << client << " dropped: " << describe(std::current_exception()) << std::endl;
  }
  release_fd();
  if (keep) {
    server->park(std::move(held));
    return;
  }
  try {
    server->close_connection(std::move(held));
  } catch (...) {
    if (!abi::__cxa_current_exception_type()) throw;
    Log::Error log;
    log << "Connection from " << client << " dropped: " << describe(std::current_exception()) << std::endl;
  }
}

void TCPWorkerThread::run() {
  if (connection) {
    serve_parked();
    return;
  }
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
  struct Counted {
    TCPServer& owner;
    EndPoint peer;
    ~Counted() { owner.connection_ended(peer); }
  } counted{*server, client};
  Log::Tally tally;

  try {
    socket = server->create_client_socket(fd);
    if (!socket) {
      ::close(release_fd());
      return;
    }
    if (server->idle_timeout > 0) socket->set_timeout(server->idle_timeout);
    {
      Log::Tally::Scope scope(tally);
      server->process(*socket, client);
    }
    server->report_tally(tally, client);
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
