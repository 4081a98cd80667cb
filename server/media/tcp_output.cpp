#include "media/tcp_output.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "core/output_filter.h"
#include "core/stream.h"
#include "core/stream_manager.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/stream.h"
#include "foundation/misc/segment_buffer.h"
#include "foundation/time/clock.h"
#include "net/net/send_ring.h"

namespace Halvern::Streamer {
namespace {

Torvex::Init::AutoRegister<Output, TCPOutput, Torvex::XML::Element&> registration(&StreamManager::output_registry,
                                                                                  "tcp");

constexpr double DEFAULT_TIMEOUT = 5.0;

}  // namespace

TCPOutput::TCPOutput(Torvex::XML::Element& element) : TCPOutput(element, Torvex::Time::Clock::system()) {}

TCPOutput::TCPOutput(Torvex::XML::Element& element, const Torvex::Time::Clock& clock_)
    : Output(element), clock(clock_) {
  Torvex::Log::StreamSet log;
  timeout = config_accessor.get_value_real("send/@timeout", DEFAULT_TIMEOUT);
  if (!(timeout > 0) || timeout > 3600) timeout = DEFAULT_TIMEOUT;
  log.detail << "Creating TCP output with " << packet_size << " byte packets" << std::endl;
  if (!OutputFilter::check_packet_size(filters, packet_size, id)) valid = false;
  const std::string mode = config_accessor.get_value("batch/@mode", "cycle");
  if (mode != "cycle" && mode != "off")
    log.error << "Unknown batch mode '" << mode << "' in output '" << id << "' - using cycle" << std::endl;
  batching = mode != "off";
  use_ring = config_accessor.get_value_bool("batch/@ring", true);
}

TCPOutput::~TCPOutput() { close_connections(); }

void TCPOutput::attach(Stream* s) {
  Output::attach(s);
  // The lender may close its descriptor before the first unit goes out.
  if (s)
    for (const Destination& destination : s->get_destinations()) connection_for(destination.fd);
}

bool TCPOutput::send_data(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>& destinations, SendFlags flags) {
  if (given_up.load(std::memory_order_acquire)) return false;
  // What the batch holds goes to the list it was gathered for.
  bool ok = batch_targets == &destinations || flush();
  ok = ok && gather(data, destinations);
  const bool last = has(flags, SendFlags::END_OF_STREAM);
  // Then let the connections go, once they have it all, so that a
  // controller that closes its descriptor really closes the connection.
  if (last) closing = true;
  // Nothing follows the final unit, so it goes out now, before the stream
  // counts as finished.
  if (ok && (!batching || last)) ok = flush();
  return ok;
}

bool TCPOutput::gather(const Torvex::Misc::SegmentBuffer& data, std::vector<Destination>& destinations) {
  iovec entries[IOVEC_SIZE];
  const std::uint32_t count = data.fill_iovec(entries, IOVEC_SIZE);
  if (count <= IOVEC_SIZE) {
    if (!batch.add(entries, count)) {
      if (!flush()) return false;
      if (!batch.add(entries, count)) return write_alone(data, destinations);
    }
    batch_targets = &destinations;
    return true;
  }
  return flush() && write_alone(data, destinations);
}

// A unit of more segments than a batch takes goes out in slices of
// IOVEC_SIZE, each connection getting all of them before the next, under
// one hold of the output mutex.
bool TCPOutput::write_alone(const Torvex::Misc::SegmentBuffer& data, std::vector<Destination>& destinations) {
  batch_targets = &destinations;
  if (!take_connections()) {
    if (held_back.empty()) held_for = &destinations;
    for (std::uint32_t i = 0, n = data.get_count(); i < n; ++i)
      held_back.insert(held_back.end(), data[i].data, data[i].data + data[i].length);
    return true;
  }
  bool ok = hand_over_held_back();
  for (const Destination& destination : destinations) {
    if (!ok) break;
    Connection* connection = connection_for(destination.fd);
    ok = connection != nullptr;
    for (std::uint32_t i = 0, n = data.get_count(); ok && i < n;) {
      iovec entries[IOVEC_SIZE];
      std::uint32_t count = 0;
      for (; i < n && count < IOVEC_SIZE; ++i)
        if (data[i].length) entries[count++] = {data[i].data, static_cast<size_t>(data[i].length)};
      batch.clear();
      ok = batch.add(entries, count) && deliver(*connection, 0);
    }
    if (!ok) break;
  }
  return settle(ok);
}

bool TCPOutput::flush() {
  // In the middle of a cycle the batch must go at once: it fills again
  // right after.
  return send_batch(nullptr);
}

bool TCPOutput::end_cycle(Torvex::Net::SendRing* ring) { return send_batch(use_ring ? ring : nullptr); }

bool TCPOutput::send_batch(Torvex::Net::SendRing* ring) {
  if (batch.queued()) {
    // The ring has not been submitted yet: the batch stays as it is.
    if (batch.awaiting()) return true;
    batch.finish();
    bool ok = true;
    for (std::size_t i = 0; ok && i < ring_fds.size(); ++i) {
      Connection* connection = find(ring_fds[i]);
      const int result = batch.result(i);
      if (result < 0 && result != -EAGAIN && result != -EWOULDBLOCK) {
        errno = -result;
        ok = note_peer(false);
      } else {
        // A send the ring could not make at all is made again from the
        // first byte; a connection that has really failed fails it too.
        ok = connection && deliver(*connection, result > 0 ? static_cast<std::size_t>(result) : 0);
      }
    }
    return settle(ok);
  }
  if (given_up.load(std::memory_order_acquire)) {
    if (take_connections()) return settle(false);
    // It fails all the same; its connections go at a later flush.
    batch.clear();
    drop_held_back();
    return false;
  }
  if (batch.empty() && !backed_up()) {
    // While a controller holds them they close at a later flush.
    if (closing && !take_connections()) return true;
    if (closing) {
      close_connections();
      release_connections();
    }
    closing = false;
    return true;
  }
  if (!take_connections()) {
    hold_back();
    return true;
  }
  if (!hand_over_held_back() || !catch_up()) return settle(false);
  if (batch.empty()) return settle(true);
  ring_fds.clear();
  for (const Destination& destination : *batch_targets) {
    Connection* connection = connection_for(destination.fd);
    if (!connection) return settle(false);
    // One that is behind gets the batch after what it has still to take.
    if (connection->backlog.empty()) {
      ring_fds.push_back(connection->own);
    } else if (!deliver(*connection, 0)) {
      return settle(false);
    }
  }
  // The output mutex stays held until the flush that finishes it.
  if (ring && batch.queue(*ring, ring_fds)) return true;
  for (const int fd : ring_fds) {
    Connection* connection = find(fd);
    if (!connection || !deliver(*connection, 0)) return settle(false);
  }
  return settle(true);
}

bool TCPOutput::deliver(Connection& connection, std::size_t from) {
  if (!connection.backlog.empty()) {
    batch.copy_rest(from, connection.backlog);
    return true;
  }
  const long taken = batch.write(connection.own, from);
  if (taken < 0) return note_peer(false);
  if (static_cast<std::size_t>(taken) < batch.size()) {
    // Its socket is full: the rest waits here for room, and the stream
    // gives it nothing new meanwhile.
    batch.copy_rest(static_cast<std::size_t>(taken), connection.backlog);
    connection.backlog_from = 0;
    connection.waiting_since = clock.monotonic();
    behind.store(true, std::memory_order_release);
  }
  return true;
}

bool TCPOutput::catch_up() {
  const double now = clock.monotonic();
  bool ok = true;
  for (Connection& connection : connections) {
    if (connection.backlog.empty()) continue;
    ok = send_backlog(connection, now);
    if (!ok) break;
    if (!connection.backlog.empty() && now - connection.waiting_since >= timeout) {
      // What it was handed ends inside a unit: nothing may follow on the
      // connection (a controller's reply would break the client's framing).
      Torvex::Log::Detail log;
      log << "TCP output '" << id << "': a receiver took nothing for " << timeout
          << " s - giving up and closing its connection" << std::endl;
      ::shutdown(connection.own, SHUT_RDWR);
      given_up.store(true, std::memory_order_release);
      ok = false;
      break;
    }
  }
  note_behind();
  return ok;
}

bool TCPOutput::send_backlog(Connection& connection, double now) {
  std::vector<unsigned char>& backlog = connection.backlog;
  while (connection.backlog_from < backlog.size()) {
    const ssize_t sent = ::send(connection.own, backlog.data() + connection.backlog_from,
                                backlog.size() - connection.backlog_from, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      connection.backlog_from += static_cast<std::size_t>(sent);
      connection.waiting_since = now;
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    } else {
      return note_peer(false);
    }
  }
  // Its memory goes back: a reader that falls behind once may never again.
  std::vector<unsigned char>().swap(backlog);
  connection.backlog_from = 0;
  return true;
}

bool TCPOutput::clear_for_writer(bool wait) {
  if (!wait) {
    const double now = clock.monotonic();
    bool clear = !given_up.load(std::memory_order_acquire);
    for (Connection& connection : connections)
      if (!connection.backlog.empty() && (!send_backlog(connection, now) || !connection.backlog.empty())) clear = false;
    note_behind();
    return clear;
  }
  const double deadline = clock.monotonic() + timeout;
  for (Connection& connection : connections) {
    bool ok = true;
    while (!connection.backlog.empty()) {
      const double now = clock.monotonic();
      ok = send_backlog(connection, now);
      if (!ok || connection.backlog.empty()) break;
      if (now >= deadline) {
        ok = false;
        break;
      }
      pollfd room{connection.own, POLLOUT, 0};
      ::poll(&room, 1, static_cast<int>(std::ceil((deadline - now) * 1000)));
    }
    if (ok) continue;
    // What it was handed ends inside a unit: a reply after it would break
    // the client's framing, so the connection ends here.
    Torvex::Log::Detail log;
    log << "TCP output '" << id << "': a receiver did not take what it was sent within " << timeout
        << " s - closing its connection before a reply" << std::endl;
    ::shutdown(connection.own, SHUT_RDWR);
    std::vector<unsigned char>().swap(connection.backlog);
    connection.backlog_from = 0;
    given_up.store(true, std::memory_order_release);
  }
  note_behind();
  return !given_up.load(std::memory_order_acquire);
}

void TCPOutput::note_behind() {
  behind.store(std::any_of(connections.begin(), connections.end(),
                           [](const Connection& connection) { return !connection.backlog.empty(); }),
               std::memory_order_release);
}

bool TCPOutput::note_peer(bool ok) {
  if (!ok && (errno == EPIPE || errno == ECONNRESET)) closed_by_peer.store(true, std::memory_order_relaxed);
  return ok;
}

bool TCPOutput::settle(bool ok) {
  if (batch_targets) drop_departed(*batch_targets);
  // The list may change once the batch is out: the stream switches lists
  // only after a flush.
  batch_targets = nullptr;
  batch.clear();
  // A stream whose send failed sends nothing more.
  if (!ok) drop_held_back();
  if (closing && (!ok || !backed_up())) {
    close_connections();
    closing = false;
  }
  release_connections();
  return ok;
}

bool TCPOutput::take_connections() {
  // A controller writing a reply on the same connection holds this mutex,
  // so its message never lands inside a unit. The stream thread only tries
  // it: waiting would hold up the thread's other streams for as long as
  // the controller takes, and a thread that waited for one stream's mutex
  // while holding another's (from its ring's queue to its results) could
  // wait for ever on a controller that takes both.
  if (stream && !mutex_held) mutex_held = stream->get_output_mutex().try_lock();
  return mutex_held || !stream;
}

void TCPOutput::release_connections() {
  if (!mutex_held) return;
  mutex_held = false;
  stream->get_output_mutex().unlock();
}

void TCPOutput::hold_back() {
  if (batch.empty()) return;
  if (held_back.empty()) held_for = batch_targets;
  batch.copy_rest(0, held_back);
  batch.clear();
}

bool TCPOutput::hand_over_held_back() {
  if (held_back.empty()) return true;
  const double now = clock.monotonic();
  bool ok = true;
  for (const Destination& destination : *held_for) {
    Connection* connection = connection_for(destination.fd);
    if (!connection) {
      ok = false;
      break;
    }
    // What a connection has yet to take goes before it.
    if (connection->backlog.empty()) {
      connection->backlog_from = 0;
      connection->waiting_since = now;
    }
    connection->backlog.insert(connection->backlog.end(), held_back.begin(), held_back.end());
  }
  drop_held_back();
  note_behind();
  return ok;
}

void TCPOutput::drop_held_back() {
  std::vector<unsigned char>().swap(held_back);
  held_for = nullptr;
}

void TCPOutput::drop_departed(const std::vector<Destination>& destinations) {
  for (auto it = connections.begin(); it != connections.end();) {
    const bool listed =
        std::any_of(destinations.begin(), destinations.end(), [&](const Destination& d) { return d.fd == it->lent; });
    if (listed) {
      ++it;
    } else {
      ::close(it->own);
      it = connections.erase(it);
    }
  }
  note_behind();
}

TCPOutput::Connection* TCPOutput::find(int own) {
  for (Connection& connection : connections)
    if (connection.own == own) return &connection;
  return nullptr;
}

TCPOutput::Connection* TCPOutput::connection_for(int lent) {
  if (lent < 0) return nullptr;
  for (Connection& connection : connections)
    if (connection.lent == lent) return &connection;
  const int own = ::fcntl(lent, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  // Refused by a local socket pair (a TLS relay's), which has no such delay.
  const int on = 1;
  ::setsockopt(own, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  Connection& added = connections.emplace_back();
  added.lent = lent;
  added.own = own;
  return &added;
}

void TCPOutput::close_connections() {
  for (const Connection& connection : connections) ::close(connection.own);
  connections.clear();
  behind.store(false, std::memory_order_release);
}

}  // namespace Halvern::Streamer
