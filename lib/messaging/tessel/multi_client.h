#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/log/stream.h"
#include "foundation/mt/cond_var.h"
#include "foundation/mt/mutex.h"
#include "foundation/mt/thread_pool.h"
#include "messaging/soap/fault.h"
#include "messaging/tessel/client_transport.h"
#include "messaging/tessel/message.h"
#include "messaging/tessel/multi_client_worker.h"
#include "messaging/tessel/subscriber.h"

namespace Torvex::Tessel {

class DispatchThread;

// The client side of the bus: sends messages, matches each reply to the
// request waiting for it (by the reply's ref), hands every other received
// message to the subscribers whose patterns match its subject, on a pool of
// workers, and joins every subscriber's pattern again after the transport
// has connected anew.
//
// Every request waits for its reply at most reply_timeout seconds, and
// shutdown releases every waiting request at once, so a silent bus holds no
// caller for longer than that. A reply is taken only by a request that is
// still waiting; any other is logged and dropped. A message that finds no
// spare worker waits in an overflow queue for the next worker that
// finishes.
//
// Threads: send, request, respond, attach and disconnect from any thread
// but the dispatch thread (subscribers' handle included); start and
// shutdown from the owner. The dispatch thread runs dispatch, resubscribe
// and hand_queued; the workers run process.
// Locks: `lock` guards `subscribers` (with their use counts and flags) and
// `pending`; `changed` is signalled under it when a reply came, a delivery
// ended or the client stopped. `queue_mutex` guards `queue`. The pool's own
// lock is taken with neither held. None is held while a subscriber runs or
// while the transport is waited on.
class MultiClient {
public:
  static constexpr double DEFAULT_REPLY_TIMEOUT = 5;

  // Starts the pool (at least one spare worker, at most max_workers, 0 for
  // no limit); the dispatch thread waits for start.
  MultiClient(ClientTransport& transport, int min_spare_workers, int max_workers,
              double reply_timeout = DEFAULT_REPLY_TIMEOUT);
  // Shuts down, ends the workers and deletes the subscribers still attached.
  ~MultiClient();
  MultiClient(const MultiClient&) = delete;
  MultiClient& operator=(const MultiClient&) = delete;

  // Starts the dispatch thread, once the transport can be waited on.
  bool start();

  // Hands the message to the transport; waits for nothing but room in its
  // queue (see Tube::Client::send).
  bool send(Message& message);
  // As send, but not even for room: for a sender that must not wait on
  // the bus.
  bool post(Message& message);
  // Sends a request and waits for its reply, which response then holds.
  // False when it could not be sent, no reply came within the time-out or
  // the client was shut down meanwhile.
  bool request(Message& request, Message& response);
  // As above; true only for a "tessel.ok" reply. A fault or any other reply
  // is logged.
  bool request(Message& request);
  // The "tessel.ok" reply to request.
  bool respond(Message& request);
  // The "tessel.fault" reply to request.
  bool respond(SOAP::Fault::Code code, const std::string& reason, Message& request);

  // Takes the subscriber over and joins its pattern on the bus, waiting for
  // the answer; a refused or unanswered join is logged and the subscriber
  // stays (the next reconnection joins it again). While the transport is
  // down the join is left to the connection's coming up, so that nobody
  // waits for an answer that cannot come and the bus is not asked twice.
  Subscriber& attach(std::unique_ptr<Subscriber> subscriber);
  // Leaves the subscriber's pattern on the bus (unless the client is
  // stopped or the transport down), stops deliveries to it, waits for the
  // ones running and deletes it. Not from inside that subscriber's own
  // handle.
  void disconnect(Subscriber& subscriber);

  // Stops the client for good: shuts the transport down, fails every
  // waiting request and ends the dispatch thread. Only the first call acts.
  void shutdown();

  bool is_alive() const { return alive; }
  double get_reply_timeout() const { return reply_timeout; }
  // Messages waiting for a worker.
  std::size_t queued();
  std::size_t busy_workers() { return workers.busy_count(); }

private:
  friend class DispatchThread;
  friend class MultiClientWorker;

  // One request waiting for its reply; lives on the requester's stack.
  struct PendingRequest {
    Message* response;
    bool done = false;
  };
  enum class Rejoin { DONE, RESTARTED, STOPPED };

  // On the dispatch thread.
  void dispatch(std::unique_ptr<Message> message, Log::StreamSet& log);
  void resubscribe(Log::StreamSet& log);
  Rejoin rejoin(const std::string& pattern, Log::StreamSet& log);
  void hand_queued();
  bool has_queued();
  // On a worker.
  void process(std::unique_ptr<Message> message);
  void deliver(Message& message);

  // To a spare worker, else into the overflow queue.
  void hand_over(std::unique_ptr<Message> message, Log::StreamSet& log);
  std::unique_ptr<Message> take_queued();
  bool enter_pending(const std::string& id, PendingRequest& entry);
  void leave_pending(const std::string& id);

  ClientTransport& transport;
  const double reply_timeout;
  std::atomic<bool> alive{true};

  MT::Mutex lock;
  MT::CondVar changed;
  std::vector<std::unique_ptr<Subscriber>> subscribers;  // in attach order
  std::map<std::string, PendingRequest*> pending;        // by request id

  MT::Mutex queue_mutex;
  std::deque<std::unique_ptr<Message>> queue;

  std::unique_ptr<DispatchThread> dispatcher;
  // Last, so its threads end before the fields they use go.
  MT::ThreadPool<MultiClientWorker> workers;
};

}  // namespace Torvex::Tessel
