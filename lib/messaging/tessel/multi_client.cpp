/*
 * Connects a ClientTransport to requesters and subscribers. A received message with a ref
 * completes the entry in `pending` under that id and wakes its requester through `changed`; one
 * without a ref goes to a spare worker, or into `queue`, and a worker runs the matching
 * subscribers. After a reconnection the dispatch thread joins the patterns again and reads the
 * transport itself meanwhile. Requesters test `alive` along with their own condition, so shutdown
 * clears it before it wakes them.
 */
#include "messaging/tessel/multi_client.h"

#include <algorithm>

#include "foundation/log/escape.h"
#include "foundation/text/pattern.h"
#include "messaging/tessel/dispatch_thread.h"
#include "messaging/tessel/fault_message.h"
#include "messaging/tessel/subscription_message.h"
#include "messaging/tube/deadline.h"

namespace Torvex::Tessel {

namespace {

// How long shutdown waits for the dispatch thread before cancelling it; it
// ends at once once the transport is shut down, unless a subscriber's
// handle is slow to give a reply back.
constexpr double DISPATCH_STOP_WAIT = 5;

// A negative count becomes 0 instead of wrapping to a huge unsigned: -1 gives 0, which as
// max_workers means no limit.
unsigned at_least_zero(int n) { return n > 0 ? static_cast<unsigned>(n) : 0u; }

}  // namespace

MultiClient::MultiClient(ClientTransport& transport_, int min_spare_workers, int max_workers, double reply_timeout_)
    : transport(transport_),
      reply_timeout(reply_timeout_ > 0 ? reply_timeout_ : DEFAULT_REPLY_TIMEOUT),
      workers(at_least_zero(min_spare_workers), at_least_zero(max_workers), false) {
  dispatcher = std::make_unique<DispatchThread>(*this, transport);
}

// The order matters: once the dispatch thread has ended nobody assigns jobs, once the workers have
// ended no handle runs, and only then can queued messages and subscribers be deleted.
MultiClient::~MultiClient() {
  shutdown();
  workers.shutdown();
  {
    MT::Mutex::Lock guard(queue_mutex);
    queue.clear();
  }
  MT::Mutex::Lock guard(lock);
  subscribers.clear();
}

bool MultiClient::start() {
  if (!dispatcher->start()) {
    Log::Error() << "Tessel client: can't start the dispatch thread" << std::endl;
    return false;
  }
  return true;
}

bool MultiClient::send(Message& message) { return alive && transport.send(message.get_text()); }

bool MultiClient::post(Message& message) { return alive && transport.post(message.get_text()); }

// Refuses an empty id because dispatch takes an empty ref for no reply at all, and a duplicate
// because emplace keeps the earlier requester's entry. The map holds a bare pointer to the
// caller's stack, so after a true result the caller has to erase the entry before it returns.
bool MultiClient::enter_pending(const std::string& id, PendingRequest& entry) {
  MT::Mutex::Lock guard(lock);
  if (!alive) return false;
  if (id.empty() || !pending.emplace(id, &entry).second) {
    Log::Error() << "Request " << Log::escape(id) << " is already waiting for its reply" << std::endl;
    return false;
  }
  return true;
}

void MultiClient::leave_pending(const std::string& id) {
  MT::Mutex::Lock guard(lock);
  pending.erase(id);
}

bool MultiClient::request(Message& request, Message& response) {
  const std::string id = request.get_id();
  PendingRequest entry{&response};
  // Entered before sending, so that a fast reply finds it.
  if (!enter_pending(id, entry)) return false;
  if (!send(request)) {
    if (alive) Log::Error() << "Sending request failed" << std::endl;
    leave_pending(id);
    return false;
  }
  const Tube::Deadline deadline(reply_timeout);
  bool done = false;
  {
    MT::Mutex::Lock guard(lock);
    // `changed` is shared by requests and deliveries, so a wake-up may concern another one. The
    // deadline is fixed beforehand: woken for nothing after 2 of 5 seconds, the request waits only
    // the remaining 3.
    while (!entry.done && alive) {
      const unsigned long left = deadline.left_us();
      if (left == 0) break;
      changed.wait_for(lock, left);
    }
    done = entry.done;
    // Erased under the same lock that read done: dispatch writes to response only through this
    // entry, so it cannot touch the caller's message after the return.
    pending.erase(id);
  }
  if (!done && alive)
    Log::Error() << "No reply to " << Log::escape(request.get_subject()) << " request " << id << " within "
                 << reply_timeout << "s" << std::endl;
  return done;
}

bool MultiClient::request(Message& request) {
  Message response;
  if (!this->request(request, response)) return false;
  if (response.get_subject() == "tessel.ok") return true;
  FaultMessage fault(response);
  Log::Error log;
  if (fault.code == SOAP::Fault::Code::CODE_UNKNOWN)
    log << "Weird response received:\n" << response.get_text() << std::endl;
  else
    log << fault << std::endl;
  return false;
}

bool MultiClient::respond(Message& request) {
  Message reply("tessel.ok", std::make_unique<XML::Element>("x:ok"), false, request.get_id());
  return send(reply);
}

bool MultiClient::respond(SOAP::Fault::Code code, const std::string& reason, Message& request) {
  FaultMessage reply(request.get_id(), code, reason);
  return send(reply);
}

Subscriber& MultiClient::attach(std::unique_ptr<Subscriber> subscriber) {
  Subscriber& attached = *subscriber;
  {
    MT::Mutex::Lock guard(lock);
    // Listed before the join is sent, so that messages arriving right after the join find it and a
    // reconnection in between joins it too.
    subscribers.push_back(std::move(subscriber));
  }
  if (alive && !transport.is_connected()) {
    Log::Summary() << "Tessel not connected - " << attached.subject << " is joined once it is" << std::endl;
    return attached;
  }
  SubscriptionMessage join(SubscriptionMessage::Operation::JOIN, attached.subject);
  if (!request(join)) Log::Error() << "Unable to subscribe for " << attached.subject << std::endl;
  return attached;
}

void MultiClient::disconnect(Subscriber& subscriber) {
  // A bus that lost the connection has forgotten the pattern already.
  SubscriptionMessage leave(SubscriptionMessage::Operation::LEAVE, subscriber.subject);
  if (alive && transport.is_connected() && !request(leave))
    Log::Error() << "Unable to unsubscribe for " << subscriber.subject << std::endl;
  std::unique_ptr<Subscriber> gone;
  {
    MT::Mutex::Lock guard(lock);
    // With the flag set under the lock, deliver collects this subscriber no more, so the count can
    // only fall; Release in deliver broadcasts when it does.
    subscriber.disconnected = true;
    while (subscriber.use_count > 0) changed.wait(lock);
    auto it = std::find_if(subscribers.begin(), subscribers.end(),
                           [&](const std::unique_ptr<Subscriber>& s) { return s.get() == &subscriber; });
    if (it != subscribers.end()) {
      gone = std::move(*it);
      subscribers.erase(it);
    }
  }
  // Deleted outside the lock: its destructor may do anything.
}

void MultiClient::shutdown() {
  bool was_alive = true;
  if (!alive.compare_exchange_strong(was_alive, false)) return;
  transport.shutdown();
  {
    // A requester holds the lock from testing alive until its wait releases it, so a broadcast
    // under the lock cannot fall between the two and be missed.
    MT::Mutex::Lock guard(lock);
    changed.broadcast();
  }
  dispatcher->finish(DISPATCH_STOP_WAIT);
}

void MultiClient::dispatch(std::unique_ptr<Message> message, Log::StreamSet& log) {
  const std::string ref = message->get_ref();
  if (ref.empty()) {
    hand_over(std::move(message), log);
    return;
  }
  {
    // The entry is filled under the lock because a requester that times out erases it and gives up
    // the stack it lies on.
    MT::Mutex::Lock guard(lock);
    if (auto it = pending.find(ref); it != pending.end()) {
      it->second->response->set_text(message->get_text());
      it->second->done = true;
      changed.broadcast();
      return;
    }
  }
  log.error << "Response with unknown ref ignored: " << Log::escape(ref) << std::endl;
}

void MultiClient::hand_over(std::unique_ptr<Message> message, Log::StreamSet& log) {
  if (MultiClientWorker* worker = workers.try_remove()) {
    worker->assign(*this, std::move(message));
    return;
  }
  log.error << "Tessel client has no spare workers - '" << Log::escape(message->get_subject()) << "' message queued"
            << std::endl;
  // A worker may have become spare since try_remove failed; hand_queued can give it the message
  // then.
  MT::Mutex::Lock guard(queue_mutex);
  queue.push_back(std::move(message));
}

void MultiClient::hand_queued() {
  std::unique_ptr<Message> message = take_queued();
  if (!message) return;
  if (MultiClientWorker* worker = workers.try_remove()) {
    worker->assign(*this, std::move(message));
    return;
  }
  MT::Mutex::Lock guard(queue_mutex);
  // Back to the front, so that it stays ahead of messages queued later.
  queue.push_front(std::move(message));
}

bool MultiClient::has_queued() {
  MT::Mutex::Lock guard(queue_mutex);
  return !queue.empty();
}

std::size_t MultiClient::queued() {
  MT::Mutex::Lock guard(queue_mutex);
  return queue.size();
}

std::unique_ptr<Message> MultiClient::take_queued() {
  MT::Mutex::Lock guard(queue_mutex);
  if (queue.empty()) return nullptr;
  std::unique_ptr<Message> message = std::move(queue.front());
  queue.pop_front();
  return message;
}

void MultiClient::process(std::unique_ptr<Message> message) {
  while (message) {
    deliver(*message);
    message = take_queued();
  }
}

// Raising use_count under the lock keeps disconnect from deleting a collected subscriber while its
// handle runs unlocked. The subscribers are called in turn with the same Message, so a change made
// by one is seen by the next. The counts go down together after the last handle, so disconnecting
// one also waits for the others.
void MultiClient::deliver(Message& message) {
  const std::string subject = message.get_subject();
  std::vector<Subscriber*> collected;
  {
    MT::Mutex::Lock guard(lock);
    for (const std::unique_ptr<Subscriber>& subscriber : subscribers)
      if (!subscriber->disconnected && Text::pattern_match(subscriber->subject, subject)) {
        subscriber->use_count++;
        collected.push_back(subscriber.get());
      }
  }
  if (collected.empty()) {
    Log::Error() << "Unhandled message received with subject " << Log::escape(subject) << std::endl;
    return;
  }
  // The counts go down however handle leaves, a cancellation included, or a
  // disconnect would wait for ever.
  struct Release {
    MultiClient& client;
    std::vector<Subscriber*>& used;
    ~Release() {
      MT::Mutex::Lock guard(client.lock);
      for (Subscriber* subscriber : used) subscriber->use_count--;
      client.changed.broadcast();
    }
  } release{*this, collected};
  for (Subscriber* subscriber : collected) subscriber->handle(message);
}

// Joins a snapshot of the patterns and starts again with a fresh one when the connection is
// replaced midway: with a, b and c, a restart at b joins a again, since its join went to the old
// connection.
void MultiClient::resubscribe(Log::StreamSet& log) {
  for (;;) {
    // Patterns, not subscribers: one may be disconnected and deleted while
    // this waits for the bus, and requests must not wait for a whole walk.
    std::vector<std::string> patterns;
    {
      MT::Mutex::Lock guard(lock);
      for (const std::unique_ptr<Subscriber>& subscriber : subscribers)
        if (!subscriber->disconnected) patterns.push_back(subscriber->subject);
    }
    bool restarted = false;
    for (const std::string& pattern : patterns) {
      const Rejoin result = rejoin(pattern, log);
      if (result == Rejoin::STOPPED) return;
      if (result == Rejoin::RESTARTED) {
        log.summary << "Transport failed during resubscribe - retrying" << std::endl;
        restarted = true;
        break;
      }
    }
    if (!restarted) return;
  }
}

// Does the work of request without its wait: this is the thread that dispatches replies, so
// sleeping on `changed` would hold up the very reply it waits for. While the client is alive, a
// refused, unsent or unanswered join is logged and still gives DONE, so that one pattern does not
// keep the rest from being joined.
MultiClient::Rejoin MultiClient::rejoin(const std::string& pattern, Log::StreamSet& log) {
  SubscriptionMessage join(SubscriptionMessage::Operation::JOIN, pattern);
  Message reply;
  PendingRequest entry{&reply};
  const std::string id = join.get_id();
  if (!enter_pending(id, entry)) return alive ? Rejoin::DONE : Rejoin::STOPPED;
  // Takes the entry out on each way out. Declared after reply, entry and id, it is destroyed
  // before them, while `pending` still points at live objects.
  struct Leave {
    MultiClient& client;
    const std::string& id;
    ~Leave() { client.leave_pending(id); }
  } leave{*this, id};

  if (!send(join)) {
    log.error << "Unable to subscribe for " << pattern << std::endl;
    return alive ? Rejoin::DONE : Rejoin::STOPPED;
  }
  // The transport is read here directly; whatever else comes meanwhile is
  // dispatched as usual, so other requests still get their replies.
  const Tube::Deadline deadline(reply_timeout);
  for (;;) {
    {
      MT::Mutex::Lock guard(lock);
      if (entry.done) break;
    }
    if (deadline.left_us() == 0) {
      log.error << "No reply to the resubscription for " << pattern << " within " << reply_timeout << "s" << std::endl;
      return Rejoin::DONE;
    }
    std::string text;
    switch (transport.wait_for(text, deadline.seconds_left())) {
      case ClientTransport::Received::MESSAGE: dispatch(std::make_unique<Message>(text), log); break;
      // A marker can mean a new connection or a shutdown; alive tells them apart.
      case ClientTransport::Received::MARKER: return alive ? Rejoin::RESTARTED : Rejoin::STOPPED;
      case ClientTransport::Received::NOTHING:
        if (!alive) return Rejoin::STOPPED;
        break;
    }
  }
  if (reply.get_subject() != "tessel.ok")
    log.error << "Error response to resubscribe:\n" << reply.get_text() << std::endl;
  return Rejoin::DONE;
}

}  // namespace Torvex::Tessel
