#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "foundation/mt/cond_var.h"
#include "foundation/mt/mutex.h"
#include "foundation/mt/thread_pool.h"
#include "net/net/end_point.h"
#include "net/net/tcp_socket.h"
#include "net/net/tcp_worker_thread.h"

namespace Torvex::Net {

class TCPServerThread;

// A listening TCP socket with a pool of workers; each accepted connection is
// served from first byte to last by process() on one worker.
//
// After construction the owner tests fd (-1: listening failed, the owner
// logs), then starts a TCPServerThread on the server. Connections are
// accepted only when a worker is free, so excess clients wait in the
// kernel's backlog; the first client to wait there while every worker is
// busy is logged, once until a worker is free again.
//
// Threads: construction, shutdown and destruction on the owner's thread;
// the accept loop on the TCPServerThread; process() etc. on the workers,
// concurrently. Workers call the subclass until shutdown() returns, so a
// subclass calls shutdown() in its own destructor, after stopping its
// TCPServerThread. `accept_mutex` guards `accepting` (the number of accept
// loops inside run()) and `listener_closed`; the pool's lists are the
// pool's.
class TCPServer : public TCPSocket {
public:
  // Used when the caller asks for no limit: an unbounded pool lets idle
  // connections take a thread each until the process runs out.
  static constexpr int default_max_threads = 256;
  // Seconds a connection may sit without a read or write completing.
  static constexpr int default_idle_timeout = 300;

  EndPoint address;
  int backlog;
  MT::ThreadPool<TCPWorkerThread> pool;
  std::atomic<bool> alive{true};
  // Set on every accepted connection before process(); 0 for none.
  // Set by the owner before the accept thread starts.
  int idle_timeout = default_idle_timeout;
  // What the log calls the server; set by the owner before the accept
  // thread starts.
  std::string name;

  // max_threads 0 (or less) gives default_max_threads.
  TCPServer(EndPoint address, int backlog, int min_spare_threads, int max_threads);
  ~TCPServer() override;

  void start_listen();
  // Tells the accept loop to end and wakes it from a blocked accept; the
  // listening socket stays open until shutdown.
  void stop_accepting();
  // Stops accepting, closes the listening socket and stops every worker
  // (a worker blocked on its connection is released by a shutdown of that
  // connection, and cancelled if it has not ended within about 50 ms).
  void shutdown();
  // Serves an already connected descriptor on a worker, as if accepted.
  void take_over(int fd, EndPoint client);
  // Connects out from the server's own address and serves the connection on
  // a worker; its descriptor, or -1.
  int initiate(EndPoint remote, int timeout);

  virtual bool verify(EndPoint client);
  virtual void process(TCPSocket& socket, EndPoint client) = 0;
  // A new socket owned by the caller; null refuses the connection.
  virtual std::unique_ptr<TCPSocket> create_client_socket(int fd);

private:
  friend class TCPServerThread;
  void accept_loop();
  void hand_back(TCPWorkerThread* worker);
  // Whether a connection waits in the backlog.
  bool client_waiting() const;

  MT::Mutex accept_mutex;
  MT::CondVar accept_left;
  int accepting = 0;
  bool listener_closed = false;  // under accept_mutex
};

}  // namespace Torvex::Net
