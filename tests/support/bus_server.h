#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "messaging/soap/fault.h"
#include "messaging/tessel/message.h"
#include "messaging/tube/message.h"
#include "net/net/end_point.h"

namespace TestSupport {

// A small bus server for tests, on 127.0.0.1. It speaks the KVLP framing
// and the bus's routing:
// - "tessel.subscription.join" / ".leave" add or remove the sender's
//   pattern and are answered "tessel.ok" with the request's id as ref;
// - a message with a ref goes back to the connection that sent the message
//   with that id (a reply);
// - any other message goes to every connection with a pattern matching its
//   subject, the sender included, and to the scripted services whose
//   pattern matches; what a service returns is sent back to the sender.
// The answers to joins and leaves can be held back and released one by one.
// Faults can be injected: raw bytes (a bad tag, a short frame, a huge
// length), closed connections, a delay before every answer, silence (frames
// are recorded, nothing is answered or routed), a slow peer that reads at
// most so many frames a second, a stalled peer that stops reading
// altogether, and a server killed with frames unread.
//
// Threads: one accept thread and one reader per connection; every public
// operation may be called from the test's thread while they run.
class BusServer {
public:
  // The texts to send back to the requester; the request is parsed already.
  using Service = std::function<std::vector<std::string>(Torvex::Tessel::Message& request)>;

  // Listens at once, on a port the kernel picks.
  BusServer();
  ~BusServer();
  BusServer(const BusServer&) = delete;
  BusServer& operator=(const BusServer&) = delete;

  Torvex::Net::EndPoint address() const;
  int port() const { return listen_port; }

  // Closes the listener and every connection: the server is down.
  void stop();
  // Goes down as a killed server does: its system resets every connection
  // and discards what each had received and the server had not read. The
  // bytes discarded, over all connections.
  std::size_t kill();
  // Listens again on the same port; false when it cannot.
  bool start();

  void add_service(const std::string& pattern, Service service);
  // Routes text as if a client had sent it.
  void publish(const std::string& text);

  // To every open connection, as they are.
  void send_raw(const std::string& bytes);
  void send_frame(uint32_t tag, const std::string& data, uint32_t flags = 0);
  void close_connections();
  void set_delay(double seconds);
  void set_silent(bool silent);
  void set_reading(bool reading);
  // The receive buffer of connections made from now on, in bytes (as
  // SO_RCVBUF: the kernel doubles it), set on the listener so that each
  // connection is made with it; 0: the system's, which grows to tens of
  // megabytes while the server reads, once the server listens anew (start).
  void set_receive_buffer(int bytes);
  // Frames read a second on each connection, on a steady schedule (one
  // frame's worth of catching up at most); 0: as fast as they come.
  void set_read_rate(double frames_per_second);
  // While holding, the answers to joins and leaves are kept (the patterns
  // change at once) until release_answer sends the oldest one.
  void hold_answers(bool hold);
  // False when no answer was held.
  bool release_answer();
  std::size_t held_answers();

  // Every frame received from any client, in arrival order; from the
  // first'th on.
  std::vector<Torvex::Tube::Message> frames(std::size_t first = 0);
  // Subjects of the received frames, in arrival order.
  std::vector<std::string> subjects();
  bool wait_for_frames(std::size_t count, double seconds = 10);
  bool wait_for_connections(int count, double seconds = 10);
  int connection_count();
  int accepted();
  // Bytes received on the open connections that the server has not read.
  std::size_t unread_bytes();
  // The patterns joined, over all open connections.
  std::vector<std::string> subscriptions();

  static std::string frame_bytes(uint32_t tag, uint32_t length, uint32_t flags, const std::string& data);
  static std::string ok_reply(Torvex::Tessel::Message& request);
  static std::string reply(Torvex::Tessel::Message& request, const std::string& subject, const std::string& body);
  static std::string fault_reply(Torvex::Tessel::Message& request, Torvex::SOAP::Fault::Code code,
                                 const std::string& reason);

private:
  struct Connection {
    int fd = -1;
    bool open = true;
    std::vector<std::string> patterns;
    std::mutex write_mutex;
    std::thread reader;
  };
  using ConnectionPtr = std::shared_ptr<Connection>;

  std::mutex mutex;  // guards everything below but the connections' writes
  std::condition_variable changed;
  int listen_fd = -1;
  int listen_port = 0;
  bool running = false;
  bool silent = false;
  bool reading = true;
  double read_rate = 0;
  int receive_buffer = 0;
  double delay = 0;
  bool holding = false;
  std::vector<std::pair<ConnectionPtr, std::string>> held;  // connection, answer
  int accepted_count = 0;
  int in_read = 0;  // readers inside a frame's read
  std::vector<ConnectionPtr> connections;
  std::vector<std::pair<std::string, Service>> services;
  std::map<std::string, std::weak_ptr<Connection>> senders;  // message id -> its sender
  std::vector<Torvex::Tube::Message> received;
  std::thread acceptor;

  bool listen_on(int port);
  void accept_loop();
  void read_loop(ConnectionPtr connection);
  // False when the server stopped meanwhile.
  bool wait_delay();
  // Waits until the frame after one read at `next` is due; false when the
  // server stopped meanwhile.
  bool wait_turn(std::chrono::steady_clock::time_point& next);
  void handle(const ConnectionPtr& from, const std::string& text);
  void route(const ConnectionPtr& from, Torvex::Tessel::Message& message);
  static void write(Connection& connection, const std::string& bytes);
  static void write_frame(Connection& connection, const std::string& text);
};

}  // namespace TestSupport
