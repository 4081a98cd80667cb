#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "foundation/mt/mutex.h"
#include "net/net/end_point.h"
#include "net/net/tcp_connection.h"

namespace Torvex::Net {

class TCPServer;

// Where the connections of a server that parks them (TCPServer::
// parks_connections) wait for their next request: one poll set, served by
// the server's accept thread, which accepts, looks at what has arrived
// without reading it, and hands a connection to a worker only once a whole
// request, head and body, is there (or a deadline passed). So idle and slow
// clients hold a descriptor, never a worker thread. A connection whose peer
// has closed before its request is whole is closed at once.
//
// Limits it keeps: connections per client address (max_per_address, a
// further one is closed at once, or with idle_gives_way the address's
// longest-idle connection is closed for it), connections in all
// (max_connections, the longest-idle connection that waits for a request is
// closed to make room), a request head within request_timeout of its first
// byte (a new connection's first byte within as long of its accept) and its
// body within as long again, and an idle connection within idle_timeout;
// each refusal or close is one log line.
//
// A front end that writes into a connection by itself (a stream's data)
// holds the connection's requests meanwhile: a held connection is watched
// only for its peer's hang-up, and whatever request comes on it waits, in
// the kernel, until the hold is released and the connection is looked at
// again. It holds no worker, and no deadline runs for it (the front end
// keeps its own); a connection that closes forgets its hold.
//
// Thread contract: run() on the accept thread; give_back(), closed(),
// hold(), release(), forget() and wake() from workers and the owner;
// take_all() on the owner after run() has ended. `mutex` guards
// `returned`, `per_address`, `open`, `holds` and `released`; the poll set
// (`parked`, `ready`) and each parked connection's `held` copy are the
// accept thread's alone.
class Reception {
public:
  // Bytes looked at for a request head by default (TCPServer::
  // request_window); more counts as a request, which the reader then judges.
  static constexpr std::size_t MAX_PEEK = 16384;
  // Seconds a listener pauses while the process is out of descriptors or
  // memory (resource_shortage).
  static constexpr double SHORTAGE_PAUSE = 0.1;

  // Out of descriptors or memory: accept fails at once until something is
  // released, so the listener must pause instead of spinning.
  static bool resource_shortage(int error);

  explicit Reception(TCPServer& server);
  ~Reception();
  Reception(const Reception&) = delete;
  Reception& operator=(const Reception&) = delete;

  // The loop; returns once the server is no longer alive.
  void run();
  // Makes run() look at its queues and the server's state at once.
  void wake();
  // A worker is done with a request and the connection stays open.
  void give_back(std::unique_ptr<TCPConnection> connection);
  // A worker has closed a connection from `client`.
  void closed(EndPoint client);
  // The connection on fd keeps its requests waiting until release(fd).
  void hold(int fd);
  void release(int fd);
  // The connection on fd closes: a hold it had is dropped.
  void forget(int fd);
  // Every connection still held, once run() has ended.
  std::vector<std::unique_ptr<TCPConnection>> take_all();
  // Open connections, parked or being served.
  int open_count();
  // Whole requests waiting for a free worker. Any thread.
  int waiting_count() const { return waiting.load(std::memory_order_relaxed); }
  // Counts a new connection from `client`; false (with a log line) when a
  // limit refuses it. Any thread; only the accept thread of a parking
  // server may make room by closing a parked connection (may_evict).
  bool admit(EndPoint client, bool may_evict = false);

private:
  void take_returned(double now);
  // Under mutex: whether the connection on fd is held.
  bool is_held(int fd) const { return holds.count(fd) > 0; }
  // Looks again at the parked connections released meanwhile.
  void apply_holds(double now);
  // A connection back from a worker or out of a hold: true when a whole
  // request is in its buffers already; otherwise notes what has begun.
  bool request_buffered(TCPConnection& connection, double now);
  void accept_all(double now);
  // Closes the longest-idle parked connection with no request begun, of
  // one address when given; false when there is none.
  bool evict_one(const std::uint32_t* address = nullptr);
  // Looks at a parked connection that poll reported with `events`.
  void inspect(std::unique_ptr<TCPConnection>& connection, short events, double now);
  // Accept thread: closes a parked connection, through the front end when
  // it has seen it.
  void let_go(std::unique_ptr<TCPConnection>& connection);
  // When a parked connection is closed unless more arrives; 0 for never.
  double due(const TCPConnection& connection) const;
  void expire(double now);
  // Looks again at the parked connections whose look_again has come.
  void look_again(double now);
  void dispatch();
  // Accept thread: the ready connection a free worker takes next.
  std::deque<std::unique_ptr<TCPConnection>>::iterator next_ready();
  // Accept thread: moves a parked connection to the ready queue.
  void make_ready(std::unique_ptr<TCPConnection>& connection);
  // Accept thread: closes a connection no worker has seen.
  void drop(std::unique_ptr<TCPConnection>& connection);
  void set_low_water(TCPConnection& connection, int bytes);
  int poll_timeout(double now) const;

  TCPServer& server;
  int wake_fd;
  MT::Mutex mutex;
  std::vector<std::unique_ptr<TCPConnection>> returned;  // under mutex
  std::map<std::uint32_t, int> per_address;              // under mutex
  int open = 0;                                          // under mutex
  std::set<int> holds;                                   // under mutex: held descriptors
  std::vector<int> released;                             // under mutex: to look at again
  std::vector<std::unique_ptr<TCPConnection>> parked;
  std::deque<std::unique_ptr<TCPConnection>> ready;
  std::atomic<int> waiting{0};  // ready's size, for other threads
  std::vector<char> peeked;     // the server's request window
  bool saturated = false;
  double accept_paused_until = 0;
  double accept_pass = 0;  // when the accept pass under way began
};

}  // namespace Torvex::Net
