#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/log/stream.h"
#include "foundation/mt/cond_var.h"
#include "foundation/mt/mutex.h"
#include "messaging/tube/frame_queue.h"
#include "messaging/tube/message.h"
#include "messaging/tube/settings.h"
#include "net/net/end_point.h"
#include "net/net/socket_error.h"
#include "net/net/tcp_client.h"

namespace Torvex::Tube {

class ClientReceiveThread;
class ClientSendThread;

// Keeps one TCP connection to a server and exchanges frames over it: a
// receive thread reads frames into the receive queue, a send thread writes
// the send queue out. A failed connection is made again by the client
// itself; every reconnection after the first connection attempt puts a
// restart marker (tag 0) in the receive queue, so that its reader can renew
// what the server forgot (subscriptions).
//
// Bounds: a received frame longer than settings.max_frame_length drops the
// connection; a sender waits for room in a full send queue only while the
// connection is up and for at most settings.send_timeout (a poster, not at
// all), and a frame that finds no room is dropped with an Error line.
// Frames waiting in the send queue survive reconnections; the one being
// written when a write fails is lost. Shutdown writes out the frames queued
// before it while the connection is up, for at most settings.drain_wait,
// before it closes the connection: a last message sent just before
// shutdown is not lost.
//
// Threads: send, poll, wait, wait_for and shutdown from any thread but the
// client's own two; the constructor and destructor on the owner's thread.
// Locks, in the order they nest: `connect_mutex` (one reconnection at a
// time, held for the connect), `socket_mutex` (the current connection and
// its state, held briefly), then the queues' and `state_mutex`. Reads and
// writes run on a shared copy of the connection without a lock, so a
// reconnection never frees a connection another thread is blocked on: it
// shuts the old one down, which ends that thread's read or write.
class Client {
public:
  enum class Received { FRAME, MARKER, NOTHING };

  // Makes one connection attempt (up to settings.connect_timeout), then
  // starts the receive and send threads; complete whether or not the
  // attempt succeeded.
  Client(Net::EndPoint server, const std::string& name);
  Client(Net::EndPoint server, const std::string& name, const Settings& settings);
  // Shuts down.
  virtual ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues a frame for writing. False, with an Error line, when it was
  // dropped: the queue stayed full (see above), the data does not fit a
  // frame's length field, or the tag is 0; false without a line after
  // shutdown.
  bool send(const Message& message);
  // As send, but never waits for room, for a sender that must not wait on
  // the server (the main thread, say, with locks that others need): a full
  // queue drops the frame at once.
  bool post(const Message& message);
  // Whether a received entry waits.
  virtual bool poll();
  // Takes the next received entry, waiting for one without a time-out;
  // false for a marker (restart, or shutdown: after shutdown it never
  // blocks).
  virtual bool wait(Message& message);
  // As wait, for at most seconds; NOTHING on time-out.
  Received wait_for(Message& message, double seconds);
  // Stops the client for good: writes out what is queued (see above), ends
  // both threads (cancelling them if they have not ended within
  // settings.shutdown_wait) and releases any caller blocked in wait or send.
  // Only the first call acts.
  virtual void shutdown();
  // Asked of every tag read; an unrecognised one drops the connection.
  virtual bool tag_recognised(uint32_t tag);

  bool is_alive() const { return alive; }
  // Whether the connection is believed up (connected and not yet failed).
  bool is_connected() const { return up; }

  const Net::EndPoint server;
  const std::string name;  // begins every log line
  const Settings settings;

protected:
  // For a subclass that overrides tag_recognised: nothing is started, so
  // that no thread calls it before the subclass exists. Its constructor
  // calls start() last, its destructor shutdown() first.
  struct Deferred {};
  Client(Net::EndPoint server, const std::string& name, const Settings& settings, Deferred);
  void start();

private:
  friend class ClientReceiveThread;
  friend class ClientSendThread;

  using Connection = std::shared_ptr<Net::TCPClient>;

  MT::Mutex connect_mutex;  // one reconnection at a time
  MT::Mutex socket_mutex;   // guards socket; up is written under it
  Connection socket;        // null until the first attempt, then the latest attempt's
  std::atomic<bool> up{false};
  std::atomic<bool> alive{true};
  // Frames sent and not yet written (nor given up); changes are signalled
  // on state_changed.
  std::atomic<std::size_t> unsent{0};

  // Pauses wait on state_changed, which is signalled under state_mutex
  // when the client stops or a connection is made.
  MT::Mutex state_mutex;
  MT::CondVar state_changed;

  FrameQueue send_queue;
  FrameQueue receive_queue;
  std::unique_ptr<ClientReceiveThread> receive_thread;
  std::unique_ptr<ClientSendThread> send_thread;

  Connection current();
  // Replaces the connection unless `failed` is no longer the current one
  // (the other thread has replaced it already). Whether a connection is up
  // afterwards.
  bool open_socket(Log::StreamSet& log, const Net::TCPClient* failed);
  void mark_down(const Net::TCPClient* failed);
  // After a read or write failed on `failed`: a pause, then a reconnection.
  bool restart(Log::StreamSet& log, const char* side, const Net::SocketError& error, const Net::TCPClient* failed);
  // One step of each thread; false when the thread should back off.
  bool receive_frame(Log::StreamSet& log);
  bool send_frame(Log::StreamSet& log);
  // Waits up to seconds, less when the client stops or, with
  // until_connected, once a connection is up; whether still alive.
  bool pause(double seconds, bool until_connected = false);
  // Waits up to seconds for every frame sent so far to be written, while
  // the connection stays up.
  void drain(double seconds);
  // Queues a frame for send or post, waiting up to seconds for room.
  bool queue(const Message& message, double seconds);
  // A frame taken by the send thread has been written, or is lost.
  void frame_done();
  void notify_state();
};

}  // namespace Torvex::Tube
