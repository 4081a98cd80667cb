#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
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
// connection. The send queue is bounded by back-pressure on senders and by
// a bound in bytes, and drops no frame while the connection takes frames:
// - the connection is stalled once it has taken nothing for
//   settings.send_timeout since it had frames to send (down, nothing is
//   taken; an idle connection that then gets frames starts the clock then);
// - send waits while more than settings.send_queue_limit frames are queued,
//   for as long as the connection is up and not stalled; down or stalled,
//   a frame that finds no room is dropped;
// - post never waits: it queues beyond send_queue_limit while the
//   connection is not stalled, and drops what finds no room once it is;
// - neither queues past settings.send_queue_bytes (see FrameQueue; the
//   frame being written is held besides): beyond it frames are dropped
//   until the queue has drained to half of it.
// Drops come in stretches, each named by one Summary line when it begins and
// one Error line with the count of frames lost when it ends: when the
// connection takes frames again or is made anew (and the queue is within
// its bound), or at shutdown. Frames waiting in the send queue survive
// reconnections; the one being written when a write fails is lost, and
// counted. Shutdown writes out the frames queued before it while the
// connection is up, for at most settings.drain_wait, before it closes the
// connection: a last message sent just before shutdown is not lost; what
// it leaves unwritten is counted.
//
// Threads: send, post, poll, wait, wait_for and shutdown from any thread but
// the client's own two; the constructor and destructor on the owner's
// thread. post takes only short locks: it never waits for the server.
// Locks, in the order they nest: `connect_mutex` (one reconnection at a
// time, held for the connect), `socket_mutex` (the current connection and
// its state, held briefly), then the queues' and `state_mutex`;
// `drop_mutex` (the stretch of drops, and the lines that name it) is taken
// alone or under connect_mutex. Reads and writes run on a shared copy of the
// connection without a lock, so a reconnection never frees a connection
// another thread is blocked on: it shuts the old one down, which ends that
// thread's read or write.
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

  // Queues a frame for writing, waiting for room (see above). False when it
  // was dropped: counted in a stretch, or with an Error line of its own
  // when it can never be sent (tag 0, data too long for the length field or
  // the byte bound); false without a line after shutdown.
  bool send(const Message& message);
  // As send, but never waits for room, for a sender that must not wait on
  // the server (the main thread, say, with locks that others need).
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
  // What the send queue holds, in bytes as it counts them (see FrameQueue).
  std::size_t queued_bytes() { return send_queue.bytes(); }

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
  // When the connection last took bytes, or was made, or had frames to
  // send again after it had none, whichever came last (steady clock,
  // nanoseconds): a connection stalls settings.send_timeout after it.
  std::atomic<std::int64_t> last_taken{0};

  // Pauses wait on state_changed, which is signalled under state_mutex
  // when the client stops or a connection is made.
  MT::Mutex state_mutex;
  MT::CondVar state_changed;

  // Why frames were lost, as the stretch's line names them.
  enum class Loss { DOWN, STALLED, OVER_BOUND, WRITE_FAILED, AT_SHUTDOWN };
  static constexpr std::size_t LOSSES = 5;
  MT::Mutex drop_mutex;  // guards stretch
  struct Stretch {
    std::int64_t began = 0;  // steady clock, nanoseconds
    std::array<std::size_t, LOSSES> lost{};
  } stretch;
  std::atomic<bool> dropping{false};  // a stretch is open; written under drop_mutex

  FrameQueue send_queue{settings.send_queue_bytes};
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
  // Queues a frame for send (wait) or post.
  bool queue(const Message& message, bool wait);
  // Whether the connection is not stalled (see above).
  bool taking() const;
  // Seconds until it stalls if it takes nothing meanwhile; 0 once it has.
  double until_stalled() const;
  // The connection took bytes (or is new): the stall clock starts again.
  void note_taken();
  // Writes a frame in pieces, noting each one taken.
  void write_frame(Net::TCPClient& connection, const std::string& bytes);
  // A frame taken by the send thread has been written, or is lost.
  void frame_done(bool written);
  // Counts frames lost; the first of a stretch opens it with a Summary line.
  void lost(Loss why, std::size_t frames = 1);
  // Ends an open stretch with its Error line once frames are taken again:
  // the queue within its bound, and (unless at shutdown) the connection
  // not stalled.
  void end_stretch(std::ostream& error, bool at_shutdown = false);
  void notify_state();
};

}  // namespace Torvex::Tube
