#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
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
// - the connection is stalled once nothing it was given has left it for
//   settings.send_timeout since it had frames to send: no byte written to
//   it and none acknowledged by the server's side (down, nothing leaves; an
//   idle connection that then gets frames starts the clock then). The send
//   thread writes what the socket has room for and looks at what it has
//   delivered every few tens of milliseconds meanwhile, so a server that
//   reads anything at all within the time-out, however slowly, keeps it
//   from stalling;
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
// reconnections, and so does a frame none of whose bytes the failed
// connection had taken.
//
// In flight: what a connection has taken is lost with it when it fails.
// The frames it had not delivered (some byte not acknowledged by the
// server's side, the one being written included) are counted from the
// socket's own figure when it fails, and one Error line, by whichever
// thread saw the failure first, says how it ended (reset, closed by the
// server...) and at most how many frames and bytes were lost (the last
// frames the server's side received may not have been acknowledged yet,
// and are counted too); what the server's
// side had received and the server had not read is lost too, and no count
// of it is possible without word from the server, which the line says.
// Shutdown writes out the frames queued before it while the connection is
// up, until the server has acknowledged them, for at most
// settings.drain_wait, before it closes the connection: a last message
// sent just before shutdown is not lost; what it leaves in the queue is
// counted in a stretch, and what the connection still had not delivered
// is named in a line of its own, at most, as at a failure (the system goes
// on offering those bytes after the close).
//
// Threads: send, post, poll, wait, wait_for and shutdown from any thread but
// the client's own two; the constructor and destructor on the owner's
// thread. post takes only short locks: it never waits for the server.
// Locks, in the order they nest: `connect_mutex` (one reconnection at a
// time, held for the connect), `socket_mutex` (the current connection and
// its state, held briefly), then the queues' and `state_mutex`;
// `flight_mutex` (what the connection was given, held for one write that
// never waits) and `drop_mutex` (the stretch of drops, and the lines that
// name it) are taken alone or under connect_mutex. Reads and writes run on
// a shared copy of the connection without those locks, so a reconnection
// never frees a connection another thread is using: it shuts the old one
// down, which ends that thread's read or write.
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
  // Bytes the connection has taken that the server's side has not
  // acknowledged yet; 0 without a connection.
  long unacknowledged_bytes();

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
  // Frames sent and not yet written whole (nor given up); changes are
  // signalled on state_changed.
  std::atomic<std::size_t> unsent{0};
  // When the connection last took bytes or delivered some, or was made, or
  // had frames to send again after it had none, whichever came last (steady
  // clock, nanoseconds): a connection stalls settings.send_timeout after it.
  std::atomic<std::int64_t> last_taken{0};

  // Pauses wait on state_changed, which is signalled under state_mutex
  // when the client stops or a connection is made.
  MT::Mutex state_mutex;
  MT::CondVar state_changed;

  // Why frames were lost, as the stretch's line names them.
  enum class Loss { DOWN, STALLED, OVER_BOUND, AT_SHUTDOWN };
  static constexpr std::size_t LOSSES = 4;
  MT::Mutex drop_mutex;  // guards stretch
  struct Stretch {
    std::int64_t began = 0;  // steady clock, nanoseconds
    std::array<std::size_t, LOSSES> lost{};
  } stretch;
  std::atomic<bool> dropping{false};  // a stretch is open; written under drop_mutex

  // What the current connection was given, so that what it had not
  // delivered can be counted when it fails or is closed: a frame is
  // delivered once the server's side has acknowledged its last byte.
  // Frames are written to the connection only under flight_mutex, and
  // only while the flight is its and open.
  struct Flight {
    const Net::TCPClient* connection = nullptr;  // whose flight this is
    bool closed = false;                         // counted: nothing more is written
    std::uint64_t written = 0;                   // bytes written to it
    std::uint64_t acked = 0;                     // of those, acknowledged, as last seen
    std::uint64_t partial_end = 0;               // where the frame being written ends; 0: none
    bool partial_counted = false;                // closed with that frame counted
    std::deque<std::uint64_t> ends;              // where each frame written whole ends, past `acked`
  };
  MT::Mutex flight_mutex;  // guards flight
  Flight flight;
  // What a connection had taken and not delivered.
  struct Undelivered {
    std::size_t frames = 0;
    std::uint64_t bytes = 0;
  };

  FrameQueue send_queue{settings.send_queue_bytes};
  FrameQueue receive_queue;
  std::unique_ptr<ClientReceiveThread> receive_thread;
  std::unique_ptr<ClientSendThread> send_thread;

  Connection current();
  // Replaces the connection unless `failed` is no longer the current one
  // (the other thread has replaced it already). Whether a connection is up
  // afterwards.
  bool open_socket(Log::StreamSet& log, const Net::TCPClient* failed);
  // Marks `failed` down if it is the current connection and still up, and
  // then closes its flight: what it had not delivered, for the one caller
  // that saw the failure first; nothing for any other.
  std::optional<Undelivered> mark_down(const Net::TCPClient* failed);
  // Counts what `connection` had taken and not delivered (with the frame
  // being written, when with_partial), and writes nothing more to it;
  // nothing when its flight is closed already.
  Undelivered close_flight(const Net::TCPClient& connection, bool with_partial);
  // Of the bytes written to the flight's connection, those its server's
  // side has acknowledged, as the socket tells now (as last seen when it
  // cannot tell). Under flight_mutex.
  std::uint64_t acknowledged(const Net::TCPClient& connection) const;
  // Whether a frame begun on `connection` and cut short was counted with it.
  bool counted_with(const Net::TCPClient& connection);
  // The line of a failed connection: how it ended, and what was lost in it.
  void say_failed(std::ostream& error, const std::string& how, const Undelivered& lost);
  // After a read or write failed on `failed`: a pause, then a reconnection.
  // The failure is logged only by the thread that saw it first.
  bool restart(Log::StreamSet& log, const char* side, const Net::SocketError& error, const Net::TCPClient* failed);
  // Drops a connection out of step with the server, and makes a new one.
  bool drop(Log::StreamSet& log, const Net::TCPClient& connection);
  // One step of each thread; false when the thread should back off.
  bool receive_frame(Log::StreamSet& log);
  bool send_frame(Log::StreamSet& log);
  // Waits up to seconds, less when the client stops or, with
  // until_connected, once a connection is up; whether still alive.
  bool pause(double seconds, bool until_connected = false);
  // Waits up to seconds for every frame sent so far to be written and
  // acknowledged, while the connection stays up.
  void drain(double seconds);
  // Queues a frame for send (wait) or post.
  bool queue(const Message& message, bool wait);
  // Whether the connection is not stalled (see above).
  bool taking() const;
  // Seconds until it stalls if it takes nothing meanwhile; 0 once it has.
  double until_stalled() const;
  // The connection took or delivered bytes (or is new): the stall clock
  // starts again.
  void note_taken();
  // Notes what the connection has delivered since last asked.
  void note_progress(const Net::TCPClient& connection);
  // Writes a frame as the connection takes it, noting progress, until it is
  // written whole (true) or the connection's flight is closed under it
  // (false); `begun` tells whether any of it was written. A failed write
  // throws.
  bool write_frame(Net::TCPClient& connection, const std::string& bytes, bool& begun);
  // A frame taken by the send thread is done with: written, or lost and
  // counted as `why` (none: its connection's line counts it).
  void frame_done(bool written, std::optional<Loss> why = std::nullopt);
  // Counts frames lost; the first of a stretch opens it with a Summary line.
  void lost(Loss why, std::size_t frames = 1);
  // Ends an open stretch with its Error line once frames are taken again:
  // the queue within its bound, and (unless at shutdown) the connection
  // not stalled.
  void end_stretch(std::ostream& error, bool at_shutdown = false);
  void notify_state();
};

}  // namespace Torvex::Tube
