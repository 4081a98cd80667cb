/*
 * Runs a TCP server on the loopback address that reads length-prefixed frames, records them, and
 * answers or routes those with the KVLP tag. An accept thread starts a reader thread per
 * connection; the reader records a frame and passes its text to handle, which answers a
 * subscription change, returns a reply to its requester, or leaves the message to route. The
 * threads share their state under one mutex, and `changed` wakes those waiting on it. Socket
 * writes happen outside that mutex, under a lock per connection, so a slow peer does not block the
 * state.
 */
#include "support/bus_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "foundation/text/pattern.h"
#include "messaging/tessel/fault_message.h"
#include "messaging/tessel/kvlp/client.h"
#include "support/wait.h"

namespace TestSupport {

namespace {

// Frames beyond this end the connection; the fixture's own bound.
constexpr uint32_t MAX_FRAME = 64u << 20;

// One recv may return less than was asked for: a 12-byte header can come as 5 bytes and then 7. A
// result of 0 means the peer has closed. A count of 0 succeeds without touching the socket, which
// lets an empty frame through.
bool read_exact(int fd, char* buffer, std::size_t count) {
  while (count > 0) {
    const ssize_t got = ::recv(fd, buffer, count, 0);
    if (got <= 0) return false;
    buffer += got;
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

uint32_t nbo_32(const char* bytes) {
  uint32_t n = 0;
  // Most significant byte first: 00 00 01 02 gives 258. The cast matters where char is signed, as
  // a byte of 0x80 or more would otherwise be sign-extended over the higher bits.
  for (int i = 0; i < 4; i++) n = n << 8 | static_cast<unsigned char>(bytes[i]);
  return n;
}

}  // namespace

BusServer::BusServer() {
  // Port 0 lets the kernel choose; listen_on stores the choice in `listen_port`.
  if (!listen_on(0)) throw std::runtime_error("bus server cannot listen on 127.0.0.1");
}

BusServer::~BusServer() { stop(); }

Torvex::Net::EndPoint BusServer::address() const {
  return Torvex::Net::EndPoint(Torvex::Net::IPAddress(INADDR_LOOPBACK), listen_port);
}

bool BusServer::listen_on(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  {
    // Set after a connection is made, a small buffer leaves it slow to read
    // from at any pace: a few tens of kilobytes a second.
    std::lock_guard lock(mutex);
    // Must come before listen, so that accepted sockets inherit the size.
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return false;
  }
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  {
    // Published before the acceptor starts: accept_loop reads `listen_fd` once and gives up on its
    // first connection if `running` is still false.
    std::lock_guard lock(mutex);
    listen_fd = fd;
    listen_port = ntohs(a.sin_port);
    running = true;
  }
  acceptor = std::thread([this] { accept_loop(); });
  return true;
}

bool BusServer::start() {
  {
    std::lock_guard lock(mutex);
    if (running) return true;
  }
  // stop leaves `listen_port` as it was, so clients find the server at the same address. Recorded
  // frames, services and settings also outlast a stop.
  return listen_on(listen_port);
}

// Marks the server down and wakes its threads under the mutex, then joins them without it, because
// they take the mutex on their way out. A second call finds nothing left to do.
void BusServer::stop() {
  std::vector<ConnectionPtr> closing;
  {
    std::lock_guard lock(mutex);
    running = false;
    held.clear();
    // Makes the acceptor's blocked accept return; the descriptor itself stays open until that
    // thread has ended.
    if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
    for (const ConnectionPtr& connection : connections) ::shutdown(connection->fd, SHUT_RDWR);
    // No connection can be added after this, as accept_loop checks `running` under the same mutex.
    closing.swap(connections);
    changed.notify_all();
  }
  if (acceptor.joinable()) acceptor.join();
  for (const ConnectionPtr& connection : closing) {
    // Joined before its descriptor is closed, so the reader cannot receive on a number the system
    // has already given to something else.
    if (connection->reader.joinable()) connection->reader.join();
    ::close(connection->fd);
  }
  std::lock_guard lock(mutex);
  if (listen_fd >= 0) ::close(listen_fd);
  listen_fd = -1;
}

std::size_t BusServer::kill() {
  std::size_t discarded = 0;
  {
    std::unique_lock lock(mutex);
    // Readers finish the frame they are reading, so that what is counted
    // unread is what the reset discards. One waiting for the rest of a
    // frame that does not come is not waited for long.
    const bool was_reading = reading;
    // Keeps readers from starting another frame. A reader blocked on an idle connection is inside
    // a read too, so the wait below then lasts its full second.
    reading = false;
    changed.wait_for(lock, std::chrono::seconds(1), [&] { return in_read == 0; });
    for (const ConnectionPtr& connection : connections) {
      int unread = 0;
      if (::ioctl(connection->fd, FIONREAD, &unread) == 0 && unread > 0) discarded += static_cast<std::size_t>(unread);
      // Disconnecting resets the connection, as closing it unread would,
      // and wakes its reader, which closing would not.
      sockaddr none{};
      none.sa_family = AF_UNSPEC;
      ::connect(connection->fd, &none, sizeof none);
    }
    // Restored so that after a later start the server reads, or stays stalled, as the test had set
    // it.
    reading = was_reading;
  }
  stop();
  return discarded;
}

void BusServer::accept_loop() {
  int fd = -1;
  {
    std::lock_guard lock(mutex);
    fd = listen_fd;
  }
  for (;;) {
    const int accepted_fd = ::accept(fd, nullptr, nullptr);
    if (accepted_fd < 0) return;  // shut down
    std::lock_guard lock(mutex);
    // A connection accepted while stop runs would miss its swap of the list, and its reader would
    // never be joined.
    if (!running) {
      ::close(accepted_fd);
      return;
    }
    auto connection = std::make_shared<Connection>();
    connection->fd = accepted_fd;
    // The new reader needs the mutex held here before it can read, so the connection is listed
    // before its first frame is recorded. The lambda's own pointer keeps the connection alive
    // while the thread runs.
    connection->reader = std::thread([this, connection] { read_loop(connection); });
    connections.push_back(connection);
    accepted_count++;
    changed.notify_all();
  }
}

void BusServer::read_loop(ConnectionPtr connection) {
  auto next = std::chrono::steady_clock::now();
  // Counted in `in_read` from leaving the wait until the frame is recorded
  // or the connection is done with.
  struct Reading {
    BusServer& server;
    bool counted = false;
    // Call with the mutex held. `counted` makes a second call harmless, so the end of the thread
    // can call it whether or not a frame was under way.
    void end() {
      if (!counted) return;
      counted = false;
      --server.in_read;
      server.changed.notify_all();
    }
  } frame_read{*this};
  for (;;) {
    {
      std::unique_lock lock(mutex);
      // While reading is off the reader stays here and arriving bytes pile up in the kernel, where
      // unread_bytes and kill count them.
      changed.wait(lock, [&] { return reading || !running; });
      if (!running) break;
      ++in_read;
      frame_read.counted = true;
    }
    char header[12];
    if (!read_exact(connection->fd, header, sizeof header)) break;
    Torvex::Tube::Message frame;
    frame.tag = nbo_32(header);
    const uint32_t length = nbo_32(header + 4);
    frame.flags = nbo_32(header + 8);
    // Checked before the resize, so a huge announced length does not become an allocation.
    if (length > MAX_FRAME) break;
    frame.data.resize(length);
    if (!read_exact(connection->fd, frame.data.data(), length)) break;
    bool answer = false;
    {
      // Recording the frame and leaving the count share one lock, so kill sees a frame either as
      // being read or as received. The notification in end also wakes wait_for_frames.
      std::lock_guard lock(mutex);
      received.push_back(frame);
      answer = !silent && frame.tag == Torvex::Tessel::KVLP::TAG;
      frame_read.end();
    }
    // Runs on this reader's thread, so a delay before the answer also holds up this connection's
    // next frame.
    if (answer) handle(connection, frame.data);
    if (!wait_turn(next)) break;
  }
  ::shutdown(connection->fd, SHUT_RDWR);
  // Only marks the connection closed: it stays in the list, and stop joins the thread and closes
  // the descriptor.
  std::lock_guard lock(mutex);
  frame_read.end();
  connection->open = false;
  changed.notify_all();
}

bool BusServer::wait_delay() {
  std::unique_lock lock(mutex);
  if (delay <= 0) return running;
  // Uses the delay as it was on entry; only a stop cuts the wait short.
  changed.wait_for(lock, std::chrono::duration<double>(delay), [&] { return !running; });
  return running;
}

bool BusServer::wait_turn(std::chrono::steady_clock::time_point& next) {
  std::unique_lock lock(mutex);
  if (read_rate <= 0) {
    // Kept at the present, so that a rate set later starts its schedule from now.
    next = std::chrono::steady_clock::now();
    return running;
  }
  const auto interval =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1 / read_rate));
  // Behind by more than a frame (idle, or woken late) it starts afresh
  // rather than read a backlog at once.
  next = std::max(next + interval, std::chrono::steady_clock::now() - interval);
  changed.wait_until(lock, next, [&] { return !running; });
  return running;
}

void BusServer::handle(const ConnectionPtr& from, const std::string& text) {
  Torvex::Tessel::Message message(text);
  const std::string subject = message.get_subject();
  const bool join = subject == "tessel.subscription.join";
  if (join || subject == "tessel.subscription.leave") {
    // Published text has no connection whose patterns could change.
    if (!from) return;
    const std::string pattern = message.get_body().get_attr("subject", "*");
    {
      std::lock_guard lock(mutex);
      auto& patterns = from->patterns;
      // Duplicates are kept: a pattern joined twice needs two leaves. Leaving a pattern that was
      // not joined changes nothing and is still answered.
      if (join)
        patterns.push_back(pattern);
      else if (auto it = std::find(patterns.begin(), patterns.end(), pattern); it != patterns.end())
        patterns.erase(it);
    }
    std::string answer = ok_reply(message);
    {
      std::lock_guard lock(mutex);
      if (holding) {
        held.emplace_back(from, std::move(answer));
        changed.notify_all();
        return;
      }
    }
    if (wait_delay()) write_frame(*from, answer);
    return;
  }

  const std::string ref = message.get_ref();
  ConnectionPtr requester;
  {
    std::lock_guard lock(mutex);
    // Stored before the message is passed on, so that even an immediate reply finds its requester.
    // If an id is used again, the latest sender gets the replies.
    if (from && !message.get_id().empty()) senders[message.get_id()] = from;
    if (!ref.empty())
      if (auto it = senders.find(ref); it != senders.end()) requester = it->second.lock();
  }
  if (requester) {
    write_frame(*requester, text);
    return;
  }
  // A reply whose ref is unknown, or whose requester no longer exists, is routed by subject like
  // any other message.
  route(from, message);
}

// Collects the matches under the mutex and acts on them after releasing it, so services may call
// this server's methods themselves.
void BusServer::route(const ConnectionPtr& from, Torvex::Tessel::Message& message) {
  const std::string subject = message.get_subject();
  std::vector<ConnectionPtr> targets;
  std::vector<Service> matched;
  {
    std::lock_guard lock(mutex);
    for (const ConnectionPtr& connection : connections) {
      if (!connection->open) continue;
      for (const std::string& pattern : connection->patterns)
        if (Torvex::Text::pattern_match(pattern, subject)) {
          targets.push_back(connection);
          // One copy per connection, however many of its patterns match.
          break;
        }
    }
    for (const auto& [pattern, service] : services)
      if (Torvex::Text::pattern_match(pattern, subject)) matched.push_back(service);
  }
  for (const ConnectionPtr& target : targets) write_frame(*target, message.get_text());
  for (const Service& service : matched) {
    const std::vector<std::string> replies = service(message);
    // For published text the service still runs, but its replies have nowhere to go.
    if (replies.empty() || !from) continue;
    // One delay per service, not per reply.
    if (!wait_delay()) return;
    for (const std::string& reply_text : replies) write_frame(*from, reply_text);
  }
}

void BusServer::write(Connection& connection, const std::string& bytes) {
  // Several readers may write to the same connection; the lock keeps their frames from mixing.
  std::lock_guard lock(connection.write_mutex);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed peer into an
    // error instead of a SIGPIPE that would end the test process.
    const ssize_t sent = ::send(connection.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return;
    done += static_cast<std::size_t>(sent);
  }
}

void BusServer::write_frame(Connection& connection, const std::string& text) {
  write(connection, frame_bytes(Torvex::Tessel::KVLP::TAG, static_cast<uint32_t>(text.size()), 0, text));
}

void BusServer::add_service(const std::string& pattern, Service service) {
  std::lock_guard lock(mutex);
  services.emplace_back(pattern, std::move(service));
}

void BusServer::publish(const std::string& text) { handle(nullptr, text); }

void BusServer::send_raw(const std::string& bytes) {
  std::vector<ConnectionPtr> targets;
  {
    std::lock_guard lock(mutex);
    for (const ConnectionPtr& connection : connections)
      if (connection->open) targets.push_back(connection);
  }
  for (const ConnectionPtr& target : targets) write(*target, bytes);
}

void BusServer::send_frame(uint32_t tag, const std::string& data, uint32_t flags) {
  // The length always matches the data here; for a false one, pass frame_bytes output to send_raw.
  send_raw(frame_bytes(tag, static_cast<uint32_t>(data.size()), flags, data));
}

void BusServer::close_connections() {
  std::lock_guard lock(mutex);
  // Each reader then sees the end of its stream and clears `open`, so connection_count drops
  // shortly after this returns, not at once.
  for (const ConnectionPtr& connection : connections) ::shutdown(connection->fd, SHUT_RDWR);
}

void BusServer::set_delay(double seconds) {
  std::lock_guard lock(mutex);
  delay = seconds;
}

void BusServer::set_silent(bool quiet) {
  std::lock_guard lock(mutex);
  silent = quiet;
}

void BusServer::set_reading(bool read) {
  std::lock_guard lock(mutex);
  reading = read;
  // Wakes stalled readers. When reading is turned off, a reader already inside a frame still
  // finishes it.
  changed.notify_all();
}

void BusServer::set_receive_buffer(int bytes) {
  std::lock_guard lock(mutex);
  receive_buffer = bytes;
  if (bytes > 0 && listen_fd >= 0) ::setsockopt(listen_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void BusServer::set_read_rate(double frames_per_second) {
  std::lock_guard lock(mutex);
  read_rate = frames_per_second;
}

void BusServer::hold_answers(bool hold) {
  std::lock_guard lock(mutex);
  // Turning this off sends nothing: answers already held wait for release_answer or are dropped by
  // stop.
  holding = hold;
}

bool BusServer::release_answer() {
  std::pair<ConnectionPtr, std::string> answer;
  {
    std::lock_guard lock(mutex);
    if (held.empty()) return false;
    answer = std::move(held.front());
    held.erase(held.begin());
  }
  write_frame(*answer.first, answer.second);
  return true;
}

std::size_t BusServer::held_answers() {
  std::lock_guard lock(mutex);
  return held.size();
}

std::vector<Torvex::Tube::Message> BusServer::frames(std::size_t first) {
  std::lock_guard lock(mutex);
  // Also avoids forming an iterator beyond the end.
  if (first >= received.size()) return {};
  return std::vector<Torvex::Tube::Message>(received.begin() + static_cast<std::ptrdiff_t>(first), received.end());
}

std::vector<std::string> BusServer::subjects() {
  std::vector<std::string> list;
  for (const Torvex::Tube::Message& frame : frames()) list.push_back(Torvex::Tessel::Message(frame.data).get_subject());
  return list;
}

bool BusServer::wait_for_frames(std::size_t count, double seconds) {
  std::unique_lock lock(mutex);
  // Counts from the server's construction, as neither stop nor start clears `received`.
  return changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return received.size() >= count; });
}

bool BusServer::wait_for_connections(int count, double seconds) {
  // Waits for exactly this many open connections, not at least as many.
  return wait_until([&] { return connection_count() == count; }, seconds);
}

int BusServer::connection_count() {
  std::lock_guard lock(mutex);
  // Ended connections stay listed until stop, so the size of the list would count too many.
  return static_cast<int>(std::count_if(connections.begin(), connections.end(),
                                        [](const ConnectionPtr& connection) { return connection->open; }));
}

int BusServer::accepted() {
  std::lock_guard lock(mutex);
  return accepted_count;
}

std::size_t BusServer::unread_bytes() {
  std::lock_guard lock(mutex);
  std::size_t total = 0;
  for (const ConnectionPtr& connection : connections) {
    // Covers only what is still in the kernel, not the part of a frame a reader has already taken.
    int unread = 0;
    if (connection->open && ::ioctl(connection->fd, FIONREAD, &unread) == 0 && unread > 0)
      total += static_cast<std::size_t>(unread);
  }
  return total;
}

std::vector<std::string> BusServer::subscriptions() {
  std::lock_guard lock(mutex);
  std::vector<std::string> patterns;
  for (const ConnectionPtr& connection : connections)
    if (connection->open) patterns.insert(patterns.end(), connection->patterns.begin(), connection->patterns.end());
  return patterns;
}

// Builds the 12-byte header that read_loop expects, high byte first, then the data. `length` is
// not compared with the data, so a test can announce 100 bytes and send 3.
std::string BusServer::frame_bytes(uint32_t tag, uint32_t length, uint32_t flags, const std::string& data) {
  std::string bytes;
  for (uint32_t n : {tag, length, flags})
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(n >> shift);
  return bytes + data;
}

std::string BusServer::ok_reply(Torvex::Tessel::Message& request) {
  return Torvex::Tessel::Message("tessel.ok", std::make_unique<Torvex::XML::Element>("x:ok"), false, request.get_id())
      .get_text();
}

std::string BusServer::reply(Torvex::Tessel::Message& request, const std::string& subject, const std::string& body) {
  return Torvex::Tessel::Message(subject, body, false, request.get_id()).get_text();
}

std::string BusServer::fault_reply(Torvex::Tessel::Message& request, Torvex::SOAP::Fault::Code code,
                                   const std::string& reason) {
  return Torvex::Tessel::FaultMessage(request.get_id(), code, reason).get_text();
}

}  // namespace TestSupport
