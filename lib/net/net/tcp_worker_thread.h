#pragma once

#include <memory>

#include "foundation/mt/mutex.h"
#include "foundation/mt/pool_thread.h"
#include "net/net/end_point.h"
#include "net/net/tcp_connection.h"

namespace Torvex::Net {

class TCPServer;

// A pooled thread that serves one connection per job through its server's
// process(), or one request of a parked connection through serve().
//
// Thread contract: the accept thread (or take_over/initiate) fills in the job
// fields and kicks; run() is the worker's own; die() may come from the
// pool's owner on any thread. `fd_mutex` guards client_fd, so that die()
// shuts down only a descriptor the worker still holds, never one the
// worker has closed and the system has handed out again.
class TCPWorkerThread : public MT::PoolThread {
public:
  explicit TCPWorkerThread(MT::IPoolReplacer& replacer_) : MT::PoolThread(replacer_) {}
  ~TCPWorkerThread() override;

  void run() override;
  void die(bool wait) override;

  // The job, set before kick().
  void assign(TCPServer* server, int client_fd, EndPoint client);
  void assign(TCPServer* server, std::unique_ptr<TCPConnection> connection);

  TCPServer* server = nullptr;
  EndPoint client;

private:
  // Releases and returns client_fd under the lock.
  int release_fd();
  void serve_parked();

  std::unique_ptr<TCPConnection> connection;  // a parked connection's job

  MT::Mutex fd_mutex;
  int client_fd = -1;
};

}  // namespace Torvex::Net
