#include "messaging/tube/client.h"

#include <algorithm>
#include <chrono>
#include <limits>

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

// A frame goes out in pieces of this size, so that a large one to a slow
// reader shows as taken while it is.
constexpr std::size_t WRITE_PIECE = 64 * 1024;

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

void Client::mark_down(const Net::TCPClient* failed) {
  {
    MT::Mutex::Lock lock(socket_mutex);
    if (socket.get() != failed) return;
    up = false;
  }
  // Senders waiting for room stop waiting for a connection that is down,
  // and so does a shutdown writing out the queue.
  send_queue.wake();
  notify_state();
}

void Client::notify_state() {
  MT::Mutex::Lock lock(state_mutex);
  state_changed.broadcast();
}

void Client::drain(double seconds) {
  const Deadline deadline(seconds);
  MT::Mutex::Lock lock(state_mutex);
  while (unsent > 0 && up) {
    const unsigned long left = deadline.left_us();
    if (left == 0) break;
    state_changed.wait_for(state_mutex, left);
  }
}

void Client::frame_done(bool written) {
  if (!written) lost(alive ? Loss::WRITE_FAILED : Loss::AT_SHUTDOWN);
  --unsent;
  notify_state();
}

void Client::note_taken() { last_taken = now_ns(); }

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
    // A lost write and shutdown have lines of their own.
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
      case Loss::WRITE_FAILED:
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
      case Loss::WRITE_FAILED: error << " in a failed write"; break;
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
  mark_down(failed);
  log.error << name << " (" << side << "): " << error << std::endl;
  if (!pause(settings.restart_delay)) return false;
  log.summary << name << " (" << side << "): Attempting to restart socket" << std::endl;
  return open_socket(log, failed);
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
      mark_down(connection.get());
      return open_socket(log, connection.get());
    }
    Message message;
    message.tag = tag;
    const uint32_t length = connection->read_nbo_int();
    message.flags = connection->read_nbo_int();
    if (length > settings.max_frame_length) {
      log.error << name << " (recv): Frame length " << length << " over the limit of " << settings.max_frame_length
                << " - out-of-sync?" << std::endl;
      mark_down(connection.get());
      return open_socket(log, connection.get());
    }
    if (!connection->read(message.data, length)) {
      log.error << name << " (recv): Short message read - socket died" << std::endl;
      mark_down(connection.get());
      return open_socket(log, connection.get());
    }
    receive_queue.put(message);
    return true;
  } catch (const Net::SocketError& e) {
    return restart(log, "recv", e, connection.get());
  }
}

void Client::write_frame(Net::TCPClient& connection, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t piece = std::min(WRITE_PIECE, bytes.size() - done);
    connection.write(bytes.data() + done, piece);
    done += piece;
    note_taken();
  }
}

bool Client::send_frame(Log::StreamSet& log) {
  const Message message = send_queue.take();
  // The shutdown marker is no frame of a sender's.
  if (message.tag == 0) return false;
  // Written or lost, the frame is done with once settled, and at the
  // latest when this returns.
  struct Done {
    Client& client;
    bool settled = false;
    void settle(bool written) {
      if (settled) return;
      settled = true;
      client.frame_done(written);
    }
    ~Done() { settle(false); }
  } done{*this};
  if (!alive) return false;
  const std::string bytes = encode(message);
  for (;;) {
    Connection connection = current();
    if (connection && up) {
      try {
        write_frame(*connection, bytes);
      } catch (const Net::SocketError& e) {
        // Counted before the reconnection, which ends the stretch.
        done.settle(false);
        return restart(log, "send", e, connection.get());
      }
      done.settle(true);
      end_stretch(log.error);
      return true;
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
  if (Connection connection = current()) connection->shutdown();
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
  // What is still queued never goes out.
  lost(Loss::AT_SHUTDOWN, unsent.exchange(0));
  Log::Error error;
  end_stretch(error, true);
}

}  // namespace Torvex::Tube
