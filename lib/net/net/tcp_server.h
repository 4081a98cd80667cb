#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/mt/cond_var.h"
#include "foundation/mt/mutex.h"
#include "foundation/mt/thread_pool.h"
#include "foundation/xml/element.h"
#include "net/net/end_point.h"
#include "net/net/reception.h"
#include "net/net/tcp_connection.h"
#include "net/net/tcp_socket.h"
#include "net/net/tcp_worker_thread.h"

namespace Torvex::Net {

class TCPServerThread;

// A listening TCP socket with a pool of workers; each accepted connection is
// served from first byte to last by process() on one worker.
//
// After construction the owner tests fd (-1: listening failed, the owner
// logs, with the system's reason in open_error), then starts a
// TCPServerThread on the server.
//
// Two ways of serving. By default a connection holds a worker from accept
// to close (process()); connections are accepted only when a worker is
// free, so excess clients wait in the kernel's backlog, and the first
// client to wait there while every worker is busy is logged, once until a
// worker is free again. A server that sets parks_connections (before its
// accept thread starts) instead keeps its connections in a Reception
// between requests: a worker serves one request that has arrived whole,
// head and body (serve()), and slow or idle clients cost no thread. Either
// way a client address may hold at most max_per_address connections, and each
// connection's Error lines are tallied (Log::Tally): one line per kind,
// the rest counted in a closing line.
//
// Threads: construction, shutdown and destruction on the owner's thread;
// the accept loop on the TCPServerThread; process() etc. on the workers,
// concurrently. Workers call the subclass until shutdown() returns, so a
// subclass calls shutdown() in its own destructor, after stopping its
// TCPServerThread. `accept_mutex` guards `accepting` (the number of accept
// loops inside run()) and `listener_closed`, and orders the fall of `alive`
// against an accept loop's pause; the pool's lists are the pool's.
class TCPServer : public TCPSocket {
public:
  // Used when the caller asks for no limit: an unbounded pool lets idle
  // connections take a thread each until the process runs out.
  static constexpr int default_max_threads = 256;
  // Seconds a connection may sit without a read or write completing.
  static constexpr int default_idle_timeout = 300;
  // Seconds for a request head from its first byte, and for its body.
  static constexpr int default_request_timeout = 10;
  static constexpr int default_max_per_address = 32;
  // Connections held at once by a parking server, within the process's
  // descriptor limit.
  static constexpr int default_max_connections = 4096;

  EndPoint address;
  int backlog;
  // The errno of the socket, bind or listen call that failed; 0 while fd
  // is open.
  int open_error = 0;
  MT::ThreadPool<TCPWorkerThread> pool;
  std::atomic<bool> alive{true};
  // Set on every accepted connection before process(); 0 for none.
  // Set by the owner before the accept thread starts.
  int idle_timeout = default_idle_timeout;
  // What the log calls the server; set by the owner before the accept
  // thread starts.
  std::string name;
  // Limits, set by the owner before the accept thread starts; 0 for none.
  int request_timeout = default_request_timeout;
  int max_per_address = default_max_per_address;
  int max_connections;  // parking servers only
  bool parks_connections = false;
  // A parking server whose client address is at max_per_address closes
  // that address's longest-idle connection (no request begun) for a new
  // one instead of refusing the new one. Set before the accept thread
  // starts.
  bool idle_gives_way = false;

  // Reads the limits from the attributes "request-timeout",
  // "max-per-address" and "max-connections" of a front end's server
  // element (missing: the default; empty or 0: no limit). Before the
  // accept thread starts.
  void configure_limits(const XML::Element& element);
  // A front end's listening address as written in the "address" attribute
  // of its server element; absent or empty: `default_address`.
  static std::string address_setting(const XML::Element& element, const std::string& default_address);
  // A front end's listening port as written in the "port" attribute of its
  // server element; absent or empty: `default_port`.
  static std::string port_setting(const XML::Element& element, int default_port);
  // The port `text` names: a whole number from 1 to 65535, blanks around it
  // allowed; 0 for any other text ("abc", "80x", "0", "70000").
  static int port_number(const std::string& text);
  // Where to listen for the two settings as written. A port that names
  // none gives an invalid host, which nothing is opened on (the address is
  // then not resolved); an address that gives none gives it too.
  static EndPoint listen_end_point(const std::string& address_text, const std::string& port_text);
  // Why `end_point`, made from the two settings, is nowhere to listen, with
  // the text as written: 'port "abc" is not a whole number from 1 to
  // 65535', 'address "::1": IPv6 is not supported'; "" when it is
  // somewhere.
  static std::string why_unusable(const EndPoint& end_point, const std::string& address_text,
                                  const std::string& port_text);
  // Why listening failed, for the owner's line: why_unusable, else the
  // system's reason.
  std::string open_failure(const std::string& address_text, const std::string& port_text) const;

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

  // For parking servers, on a worker unless noted.
  // How many bytes the request takes that the bytes which have arrived on
  // a parked connection (not yet read) begin; 0 while more must arrive to
  // tell. The connection goes to a worker once they are all there. Called
  // on the accept thread. By default any byte is a request (1).
  virtual std::size_t request_size(std::string_view arrived);
  // The most bytes looked at to tell a request's size: one that fills
  // them untold goes to a worker, which has request_timeout to read it.
  // Reception::MAX_PEEK by default; on the accept thread.
  virtual std::size_t request_window() const;
  // Once, when a connection's socket has been made, before its first
  // request.
  virtual void opened(TCPConnection& connection);
  // Serves the request that has arrived; true keeps the connection open for
  // the next one. Reads have request_timeout to complete.
  virtual bool serve(TCPConnection& connection);
  // Once, before a connection that opened() saw is closed; at shut-down on
  // the owner's thread.
  virtual void closing(TCPConnection& connection);

  // Workers: runs one parked connection's job; true keeps it open.
  bool serve_connection(TCPConnection& connection);
  // Workers: closes a connection for good (closing() and its tally line).
  void close_connection(std::unique_ptr<TCPConnection> connection);
  // Workers: parks a connection until its next request.
  void park(std::unique_ptr<TCPConnection> connection);
  // Workers: a connection from `client` has been closed.
  void connection_ended(EndPoint client);
  // Parking servers, any thread: a front end that writes into the
  // connection connection_fd by itself holds its requests, which wait in the
  // reception (no worker, no deadline) until released. Hold only while a
  // worker serves the connection; release once done, before it closes.
  // A server that keeps a worker on each connection has no reception to
  // hold a request in: there the front end's own worker waits.
  void hold_requests(int connection_fd) {
    if (parks_connections) reception->hold(connection_fd);
  }
  void release_requests(int connection_fd) {
    if (parks_connections) reception->release(connection_fd);
  }
  // Logs the lines a connection's tally kept back, if any.
  void report_tally(const Log::Tally& tally, EndPoint client);

  // Connections a parking server holds.
  int open_connections() { return reception->open_count(); }
  // Whole requests a parking server has waiting for a free worker.
  int waiting_requests() const { return reception->waiting_count(); }

private:
  friend class TCPServerThread;
  friend class Reception;
  void accept_loop();
  void hand_back(TCPWorkerThread* worker);
  // Whether a connection waits in the backlog.
  bool client_waiting() const;

  MT::Mutex accept_mutex;
  MT::CondVar accept_left;
  int accepting = 0;
  bool listener_closed = false;  // under accept_mutex
  MT::CondVar accept_stopped;    // with accept_mutex: `alive` has gone false
  std::unique_ptr<Reception> reception;
};

}  // namespace Torvex::Net
