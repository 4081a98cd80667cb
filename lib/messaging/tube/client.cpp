#include "messaging/tube/client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <sstream>

#include "messaging/tube/client_receive_thread.h"
#include "messaging/tube/client_send_thread.h"
#include "messaging/tube/deadline.h"
#include "messaging/tube/tag.h"
#include "net/net/socket_error.h"

namespace Torvex::Tube {

namespace {

void append_nbo_32(std::string& out, uint32_t n) {
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
}

// Header and data in one write, so that no frame waits for the
// acknowledgement of its own header.
std::string encode(const Message& message) {
  std::string frame;
  frame.reserve(12 + message.data.size());
  append_nbo_32(frame, message.tag);
  append_nbo_32(frame, static_cast<uint32_t>(message.data.size()));
  append_nbo_32(frame, message.flags);
  frame += message.data;
  return frame;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How often a writer waiting for room looks at what the connection has
// delivered: well within the send time-out, and at most every 50 ms.
int progress_period_ms(double send_timeout) {
  return static_cast<int>(std::clamp(send_timeout * 1000 / 10, 1.0, 50.0));
}

// How a connection ended, for its line.
std::string ending(const Net::SocketError& error, const Net::TCPSocket& connection) {
  // The thread that sees a reset second finds the end of the stream, or a
  // connection closed for writing.
  if (error.error == ECONNRESET || error.error == EPIPE || connection.was_reset()) return "reset";
  if (error.error == 0) return "closed by the server";
  std::ostringstream text;
  text << "failed (" << error << ")";
  return text.str();
}

// Tenths of a second, as "7.4".
std::string seconds_text(std::int64_t ns) {
  const std::int64_t tenths = std::max<std::int64_t>(ns, 0) / 100'000'000;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace

Client::Client(Net::EndPoint server_, const std::string& name_) : Client(server_, name_, Settings()) {}

Client::Client(Net::EndPoint server_, const std::string& name_, const Settings& settings_)
    : Client(server_, name_, settings_, Deferred()) {
  start();
}

Client::Client(Net::EndPoint server_, const std::string& name_, const Settings& settings_, Deferred)
    : server(server_), name(name_), settings(settings_) {}

void Client::start() {
  Log::StreamSet log;
  open_socket(log, nullptr);
  receive_thread = std::make_unique<ClientReceiveThread>(*this);
  send_thread = std::make_unique<ClientSendThread>(*this);
  if (!receive_thread->start() || !send_thread->start())
    log.error << name << ": Can't start the client's threads" << std::endl;
}

Client::~Client() { shutdown(); }

Client::Connection Client::current() {
  MT::Mutex::Lock lock(socket_mutex);
  return socket;
}

bool Client::open_socket(Log::StreamSet& log, const Net::TCPClient* failed) {
  MT::Mutex::Lock connecting(connect_mutex);
  if (!alive) return false;
  Connection old = current();
  if (failed && old.get() != failed) return up;
  // A thread still blocked on the old connection returns and sees it replaced.
  if (old) old->shutdown();

  auto fresh = std::make_shared<Net::TCPClient>(server, settings.connect_timeout);
  {
    // Before the send thread can see the connection.
    MT::Mutex::Lock lock(flight_mutex);
    flight = Flight();
    flight.connection = fresh.get();
  }
  {
    MT::Mutex::Lock lock(socket_mutex);
    socket = fresh;
    up = fresh->connected;
  }
  if (!fresh->connected) {
    log.error << name << ": Can't open socket to " << server << std::endl;
    send_queue.wake();
    return false;
  }
  // shutdown() may have missed a connection made while it ran.
  if (!alive) fresh->shutdown();
  log.detail << name << ": Opened socket to " << server << std::endl;
  if (old) receive_queue.put(Message());
  // A new connection has had no chance to take anything yet.
  note_taken();
  end_stretch(log.error);
  notify_state();
  return true;
}

std::optional<Client::Undelivered> Client::mark_down(const Net::TCPClient* failed) {
  {
    MT::Mutex::Lock lock(socket_mutex);
    if (!failed || socket.get() != failed || !up) return std::nullopt;
    up = false;
  }
  const Undelivered lost = close_flight(*failed, true);
  // Senders waiting for room stop waiting for a connection that is down,
  // and so does a shutdown writing out the queue.
  send_queue.wake();
  notify_state();
  return lost;
}

Client::Undelivered Client::close_flight(const Net::TCPClient& connection, bool with_partial) {
  MT::Mutex::Lock lock(flight_mutex);
  if (flight.connection != &connection || flight.closed) return {};
  flight.closed = true;
  flight.partial_counted = with_partial && flight.partial_end;
  // The socket still knows what it had not had acknowledged after a reset.
  // That bounds what never reached the server from above, and no more: the
  // server's system acknowledges what it received a little later (and a
  // reset acknowledges nothing), so the last frames it did receive may be
  // counted too. Only word from the server could tell them apart.
  const std::uint64_t acked = acknowledged(connection);
  Undelivered lost;
  lost.bytes = flight.written - acked;
  lost.frames =
      static_cast<std::size_t>(flight.ends.end() - std::upper_bound(flight.ends.begin(), flight.ends.end(), acked)) +
      (flight.partial_counted ? 1 : 0);
  flight.ends.clear();
  return lost;
}

std::uint64_t Client::acknowledged(const Net::TCPClient& connection) const {
  const long unacknowledged = connection.unacknowledged();
  if (unacknowledged < 0) return flight.acked;
  return flight.written - std::min<std::uint64_t>(static_cast<std::uint64_t>(unacknowledged), flight.written);
}

bool Client::counted_with(const Net::TCPClient& connection) {
  MT::Mutex::Lock lock(flight_mutex);
  // A flight is replaced only after its connection failed, and counted.
  return flight.connection != &connection || flight.partial_counted;
}

void Client::say_failed(std::ostream& error, const std::string& how, const Undelivered& lost) {
  error << name << ": Connection to " << server << " " << how << ": ";
  if (lost.frames == 0)
    error << "every frame it had taken reached the server; frames the server had received and not yet read are lost, "
             "and cannot be counted";
  else
    error << "at most " << lost.frames << (lost.frames == 1 ? " frame" : " frames") << " it had taken (" << lost.bytes
          << " bytes) never reached the server and " << (lost.frames == 1 ? "is" : "are")
          << " lost; frames the server had received and not yet read are lost too, and cannot be counted";
  error << std::endl;
}

void Client::notify_state() {
  MT::Mutex::Lock lock(state_mutex);
  state_changed.broadcast();
}

void Client::drain(double seconds) {
  const Deadline deadline(seconds);
  const unsigned long period = static_cast<unsigned long>(progress_period_ms(settings.send_timeout)) * 1000;
  for (;;) {
    const Connection connection = current();
    if (!connection || !up) return;
    if (unsent == 0 && connection->unacknowledged() <= 0) return;
    const unsigned long left = deadline.left_us();
    if (left == 0) return;
    // Acknowledgements signal nothing: they are looked for.
    MT::Mutex::Lock lock(state_mutex);
    state_changed.wait_for(state_mutex, std::min(left, period));
  }
}

void Client::frame_done(bool written, std::optional<Loss> why) {
  if (!written && why) lost(*why);
  --unsent;
  notify_state();
}

void Client::note_taken() { last_taken = now_ns(); }

void Client::note_progress(const Net::TCPClient& connection) {
  bool moved = false;
  {
    MT::Mutex::Lock lock(flight_mutex);
    if (flight.connection != &connection || flight.closed) return;
    const std::uint64_t acked = acknowledged(connection);
    moved = acked > flight.acked;
    if (moved) flight.acked = acked;
    while (!flight.ends.empty() && flight.ends.front() <= acked) flight.ends.pop_front();
  }
  if (moved) note_taken();
}

long Client::unacknowledged_bytes() {
  const Connection connection = current();
  return connection ? std::max(connection->unacknowledged(), 0L) : 0;
}

double Client::until_stalled() const {
  if (unsent == 0) return settings.send_timeout;
  const double since = static_cast<double>(now_ns() - last_taken) / 1e9;
  return std::max(0.0, settings.send_timeout - since);
}

bool Client::taking() const { return until_stalled() > 0; }

void Client::lost(Loss why, std::size_t frames) {
  if (frames == 0) return;
  MT::Mutex::Lock lock(drop_mutex);
  if (!dropping) {
    stretch = Stretch{now_ns(), {}};
    dropping = true;
    // Shutdown has a line of its own.
    const char* until = nullptr;
    Log::Summary summary;
    switch (why) {
      case Loss::DOWN:
        summary << name << " (send): Connection down";
        until = "it is made again";
        break;
      case Loss::STALLED:
        summary << name << " (send): Connection took nothing for " << settings.send_timeout << " s";
        until = "it takes frames again";
        break;
      case Loss::OVER_BOUND:
        summary << name << " (send): Send queue at its bound of " << settings.send_queue_bytes << " bytes";
        until = "half of it is written";
        break;
      case Loss::AT_SHUTDOWN: break;
    }
    if (until) summary << " - dropping frames that find no room until " << until << std::endl;
  }
  stretch.lost[static_cast<std::size_t>(why)] += frames;
}

void Client::end_stretch(std::ostream& error, bool at_shutdown) {
  if (!dropping) return;
  if (!at_shutdown && (send_queue.over_bound() || !taking())) return;
  MT::Mutex::Lock lock(drop_mutex);
  if (!dropping) return;
  dropping = false;
  std::size_t total = 0;
  for (std::size_t count : stretch.lost) total += count;
  error << name << " (send): " << total << (total == 1 ? " frame" : " frames") << " dropped over "
        << seconds_text(now_ns() - stretch.began) << " s:";
  const char* separator = " ";
  for (std::size_t why = 0; why < LOSSES; why++) {
    if (stretch.lost[why] == 0) continue;
    error << separator << stretch.lost[why];
    separator = ", ";
    switch (static_cast<Loss>(why)) {
      case Loss::DOWN: error << " with the connection down"; break;
      case Loss::STALLED: error << " with the connection taking nothing for " << settings.send_timeout << " s"; break;
      case Loss::OVER_BOUND:
        error << " over the send queue's bound of " << settings.send_queue_bytes << " bytes";
        break;
      case Loss::AT_SHUTDOWN: error << " unwritten at shutdown"; break;
    }
  }
  error << std::endl;
}

bool Client::pause(double seconds, bool until_connected) {
  const Deadline deadline(seconds);
  MT::Mutex::Lock lock(state_mutex);
  while (alive && !(until_connected && up)) {
    const unsigned long left = deadline.left_us();
    if (left == 0) break;
    state_changed.wait_for(state_mutex, left);
  }
  return alive;
}

bool Client::restart(Log::StreamSet& log, const char* side, const Net::SocketError& error,
                     const Net::TCPClient* failed) {
  if (!alive) return false;
  const std::optional<Undelivered> lost = mark_down(failed);
  // The other thread saw it first, and said so.
  if (lost) {
    log.error << name << " (" << side << "): " << error << std::endl;
    say_failed(log.error, ending(error, *failed), *lost);
  }
  if (!pause(settings.restart_delay)) return false;
  if (lost) log.summary << name << " (" << side << "): Attempting to restart socket" << std::endl;
  return open_socket(log, failed);
}

bool Client::drop(Log::StreamSet& log, const Net::TCPClient& connection) {
  if (const std::optional<Undelivered> lost = mark_down(&connection)) say_failed(log.error, "dropped", *lost);
  return open_socket(log, &connection);
}

bool Client::receive_frame(Log::StreamSet& log) {
  Connection connection = current();
  if (!connection || !up) {
    if (!open_socket(log, connection.get())) return false;
    connection = current();
  }
  try {
    const uint32_t tag = connection->read_nbo_int();
    if (!tag_recognised(tag)) {
      log.error << name << " (recv): Unrecognised tag " << tag_to_string(tag) << " - out-of-sync?" << std::endl;
      return drop(log, *connection);
    }
    Message message;
    message.tag = tag;
    const uint32_t length = connection->read_nbo_int();
    message.flags = connection->read_nbo_int();
    if (length > settings.max_frame_length) {
      log.error << name << " (recv): Frame length " << length << " over the limit of " << settings.max_frame_length
                << " - out-of-sync?" << std::endl;
      return drop(log, *connection);
    }
    if (!connection->read(message.data, length)) {
      if (const std::optional<Undelivered> lost = mark_down(connection.get())) {
        log.error << name << " (recv): Short message read - socket died" << std::endl;
        say_failed(log.error, ending(Net::SocketError(0), *connection), *lost);
      }
      return open_socket(log, connection.get());
    }
    receive_queue.put(message);
    return true;
  } catch (const Net::SocketError& e) {
    return restart(log, "recv", e, connection.get());
  }
}

bool Client::write_frame(Net::TCPClient& connection, const std::string& bytes, bool& begun) {
  const int period = progress_period_ms(settings.send_timeout);
  for (std::size_t done = 0; done < bytes.size();) {
    std::size_t took = 0;
    {
      MT::Mutex::Lock lock(flight_mutex);
      if (!alive || flight.connection != &connection || flight.closed) return false;
      took = connection.write_some(bytes.data() + done, bytes.size() - done);
      if (took > 0) {
        if (!begun) flight.partial_end = flight.written + bytes.size();
        begun = true;
        flight.written += took;
        done += took;
        if (done == bytes.size()) {
          flight.ends.push_back(flight.partial_end);
          flight.partial_end = 0;
        }
      }
    }
    if (took > 0) {
      note_taken();
      continue;
    }
    // Full: what leaves it is looked for, since the kernel wakes a writer
    // only once much of the buffer is free, which a slow reader takes long
    // to make.
    connection.wait_for_room(period);
    note_progress(connection);
  }
  note_progress(connection);
  return true;
}

bool Client::send_frame(Log::StreamSet& log) {
  const Message message = send_queue.take();
  // The shutdown marker is no frame of a sender's.
  if (message.tag == 0) return false;
  // Written, or lost with the failed connection that had begun it (and
  // counted in its line), the frame is done with once settled; still
  // unsettled when this returns, it was never written whole and is lost at
  // shutdown.
  struct Done {
    Client& client;
    bool settled = false;
    void settle(bool written) {
      if (settled) return;
      settled = true;
      client.frame_done(written);
    }
    ~Done() {
      if (!settled) client.frame_done(false, Loss::AT_SHUTDOWN);
    }
  } done{*this};
  if (!alive) return false;
  const std::string bytes = encode(message);
  for (;;) {
    Connection connection = current();
    if (connection && up) {
      bool begun = false;
      try {
        if (write_frame(*connection, bytes, begun)) {
          done.settle(true);
          end_stretch(log.error);
          return true;
        }
      } catch (const Net::SocketError& e) {
        const bool reconnected = restart(log, "send", e, connection.get());
        if (begun) {
          if (counted_with(*connection)) done.settle(false);
          return reconnected;
        }
        if (!alive) return false;
        // Nothing of it reached the failed connection: it goes out on the
        // next one.
        continue;
      }
      // The connection was closed under it: failed, as the receive side
      // saw, or shut down.
      if (begun) {
        if (counted_with(*connection)) done.settle(false);
        return false;
      }
      if (!alive) return false;
      if (current() != connection) continue;
    }
    log.detail << name << " (send): Socket is dead - waiting for improvement" << std::endl;
    if (!pause(settings.dead_socket_wait, true)) return false;
  }
}

bool Client::send(const Message& message) { return queue(message, true); }

bool Client::post(const Message& message) { return queue(message, false); }

bool Client::queue(const Message& message, bool wait) {
  if (!alive) return false;
  if (message.tag == 0 || message.data.size() > std::numeric_limits<uint32_t>::max() ||
      FrameQueue::cost(message) > settings.send_queue_bytes) {
    Log::Error() << name << " (send): Frame of " << message.data.size() << " bytes with tag "
                 << tag_to_string(message.tag) << " cannot be sent - dropped" << std::endl;
    return false;
  }
  // Counted before it is queued, so that the send thread never counts it
  // done first. The first frame after none starts the stall clock: an idle
  // connection has not stalled.
  if (unsent++ == 0) note_taken();
  const FrameQueue::Put put = send_queue.put_bounded(
      message, settings.send_queue_limit, [this, wait] { return !wait && taking(); },
      [this, wait] { return wait && alive && up ? until_stalled() : 0.0; });
  if (put == FrameQueue::Put::QUEUED) return true;
  --unsent;
  notify_state();
  if (!alive) return false;
  lost(put == FrameQueue::Put::OVER_BOUND ? Loss::OVER_BOUND : up ? Loss::STALLED : Loss::DOWN);
  return false;
}

bool Client::poll() { return receive_queue.poll(); }

bool Client::wait(Message& message) {
  message = receive_queue.take();
  return message.tag != 0;
}

Client::Received Client::wait_for(Message& message, double seconds) {
  if (!receive_queue.take_for(message, seconds)) return Received::NOTHING;
  return message.tag != 0 ? Received::FRAME : Received::MARKER;
}

bool Client::tag_recognised(uint32_t) { return true; }

void Client::shutdown() {
  if (!alive) return;
  // What was sent before shutdown (a stream's last notification, say) goes
  // out while the connection is up.
  drain(settings.drain_wait);
  bool was_alive = true;
  if (!alive.compare_exchange_strong(was_alive, false)) return;
  Undelivered closing;
  if (Connection connection = current()) {
    // Down, it was counted when it failed. A frame cut short is never
    // whole: it is counted with those unwritten.
    if (up) closing = close_flight(*connection, false);
    connection->shutdown();
  }
  send_queue.put(Message());
  send_queue.close();
  receive_queue.put(Message());
  receive_queue.close();
  notify_state();

  // Both threads together get settings.shutdown_wait; a connect in progress
  // may hold one of them that long. One still running then is cancelled.
  const Deadline deadline(settings.shutdown_wait);
  if (receive_thread) receive_thread->finish(deadline.seconds_left());
  if (send_thread) send_thread->finish(deadline.seconds_left());
  Log::Error error;
  // The system goes on offering these bytes after the close: whether the
  // server takes them is not ours to know.
  if (closing.frames > 0)
    error << name << ": Connection to " << server << " closed at shutdown: at most " << closing.frames
          << (closing.frames == 1 ? " frame" : " frames") << " it had taken (" << closing.bytes
          << " bytes) had not reached the server, and " << (closing.frames == 1 ? "is" : "are")
          << " lost unless it still reads them; frames it had received and not yet read cannot be counted" << std::endl;
  // What is still queued never goes out.
  lost(Loss::AT_SHUTDOWN, unsent.exchange(0));
  end_stretch(error, true);
}

}  // namespace Torvex::Tube
