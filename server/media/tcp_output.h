#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/output.h"
#include "net/net/write_batch.h"

namespace Torvex::Time {
class Clock;
}

namespace Halvern::Streamer {

// "tcp": writes each packet buffer, whole, to the connection of every
// destination (plain TCP, and with framing filters HTTP or RTSP-interleaved
// delivery). The connections belong to the controllers that accepted them.
//
// By default the units of one cycle of the stream thread are gathered and
// go out together at flush, with one write per connection ("batch/@mode":
// "cycle", or "off" for one write per unit as it is paced). At the end of a
// cycle the writes go on the thread's SendRing, when it has one, with the
// other streams' sends ("batch/@ring", default "yes"); what a connection
// could not take at once waits for room as above. Until a batch has gone out, holds_data() is true.
// A batch points at the bytes of each unit rather than copying them, except
// for parts of at most COPY_LIMIT bytes (a filter's header, rewritten for
// every unit), as the UDP output's does: see udp_output.h.
//
// Every connection the output writes to sends without Nagle's delay
// (TCP_NODELAY): a write is what is due now, and holding it back until
// the client has acknowledged the one before would make a client that
// delays its acknowledgements get the stream in bursts tens of
// milliseconds late.
//
// The output keeps its own duplicate of each lent descriptor, taken when it
// is attached to its stream (for the stream's first destinations) or the
// first time a later destination is met, so that a controller closing its
// connection (and the number being reused for another client) can never
// make this stream write into someone else's connection. A duplicate is
// closed once its destination has left the list, after the final unit, and
// by the destructor.
//
// A write never waits for a slow peer: what a connection's full socket
// did not take is kept for it (one batch at most, copied) and sent as room
// comes, at later flushes; meanwhile the stream gives the output nothing
// new (backed_up), so other streams of its stream thread go on and its own
// data waits with the stream. A connection that takes nothing of it for the
// send time-out ("send/@timeout", seconds, default 5) fails the stream.
//
// A controller that writes a reply on a stream's connection holds the
// stream's output mutex and first calls clear_for_writer(), which sends the
// backlogs on its thread, waiting up to the send time-out; so the reply
// follows every unit the connection was handed, whole. A receiver that
// does not take it in time has its connection shut down (the reply fails
// rather than land inside a unit) and the stream fails. That wait is on one
// client, so the writer holds nothing else meanwhile that another
// connection, the main thread or a connection's clean-up needs. A writer
// that may not wait on a client at all (the main thread) clears without
// waiting: what the connection does not take at once stays, and the
// writer leaves its message for later.
//
// Locks: every write to the connections holds the stream's output mutex:
// on the ring, from the end_cycle that queues a batch to the flush that
// finishes it, so a stream thread may hold the output mutexes of several of
// its streams at once. The stream thread therefore never waits for one: it
// only tries it, and while a controller holds it, what is due is kept
// (copied, so that the stream's buffers are free) and goes out at the
// first flush after the controller has let go, after the reply; meanwhile
// the stream gives the output nothing new (backed_up) and does not switch
// destination lists (waits_for_writer). So a controller, however long it
// holds the mutex, holds up none of the thread's other streams, and no
// thread waits for an output mutex while the stream thread holds it and
// waits for another. Controllers that take several take them in ascending
// stream id (see StreamManager::lock_stream).
//
// Thread contract: built and attached on the thread that starts the stream;
// send_data(), flush(), end_cycle(), holds_data(), backed_up() and
// waits_for_writer() on the stream's stream thread only; clear_for_writer()
// on a controller's thread holding the output mutex. `connections` and
// their backlogs are touched only under the output mutex, but by attach()
// (before the stream is in the stream table, where a controller finds it)
// and the destructor (after the stream has waited for the mutex). What is
// held back for a controller is the stream thread's own. The stream thread
// reads whether it is behind from `behind` and whether a controller gave
// up a connection from `given_up`.
class TCPOutput : public Output {
public:
  static constexpr std::uint32_t IOVEC_SIZE = 128;
  // Parts a batch holds: some sixty units with their framing.
  static constexpr std::size_t BATCH_PARTS = 256;
  // Parts this short are copied into the batch.
  static constexpr std::size_t COPY_LIMIT = 64;

  explicit TCPOutput(Torvex::XML::Element& config);
  TCPOutput(Torvex::XML::Element& config, const Torvex::Time::Clock& clock);
  ~TCPOutput() override;

  bool send_data(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>& destinations, SendFlags flags) override;
  bool flush() override;
  bool end_cycle(Torvex::Net::SendRing* ring) override;
  bool holds_data() const override { return !batch.empty(); }
  bool backed_up() const override { return behind.load(std::memory_order_acquire) || !held_back.empty(); }
  bool waits_for_writer() const override { return !held_back.empty(); }
  bool clear_for_writer(bool wait) override;
  void attach(Stream* s) override;
  bool sends_on_connection() const override { return true; }
  bool peer_closed() const override { return closed_by_peer.load(std::memory_order_relaxed); }

private:
  struct Connection {
    int lent = -1;
    int own = -1;  // our duplicate
    // What it has not taken yet, from backlog_from on.
    std::vector<unsigned char> backlog;
    std::size_t backlog_from = 0;
    double waiting_since = 0;  // when it last took anything of its backlog
  };

  // Our own connection for a lent descriptor; null when there is none.
  Connection* connection_for(int lent);
  Connection* find(int own);
  void close_connections();
  void drop_departed(const std::vector<Destination>& destinations);
  // Adds the unit to the batch, sending what the batch held first when it
  // has no room left; a unit larger than a whole batch is written on its
  // own. False when a write failed.
  bool gather(const Torvex::Misc::SegmentBuffer& data, std::vector<Destination>& destinations);
  bool write_alone(const Torvex::Misc::SegmentBuffer& data, std::vector<Destination>& destinations);
  // The batch's end, sent or not: the output mutex let go, departed
  // connections closed, the batch emptied (and, failed, what was held
  // back dropped). Returns ok.
  bool settle(bool ok);
  // Sends the batch, or queues it on `ring` when there is one.
  bool send_batch(Torvex::Net::SendRing* ring);
  // The batch from byte `from` on to the connection, as much as it takes;
  // the rest to its backlog. False when the connection failed.
  bool deliver(Connection& connection, std::size_t from);
  // Each backlog as far as its connection takes it now; false when a
  // connection failed or took nothing for the send time-out.
  bool catch_up();
  // Sends as much of the connection's backlog as it takes now; false when
  // the connection failed. Under the output mutex.
  bool send_backlog(Connection& connection, double now);
  // Whether any connection has a backlog, into `behind`. Under the mutex.
  void note_behind();
  // A failed write that found the peer gone marks it so; returns ok.
  bool note_peer(bool ok);
  // Tries the output mutex (once per hold); true when it is held, or when
  // there is no stream to share the connections with.
  bool take_connections();
  void release_connections();
  // The output mutex was not to be had: the batch is kept, copied, for
  // the list it was gathered for.
  void hold_back();
  // Under the output mutex: what was held back goes to the connections'
  // backlogs, ahead of anything new; false when a connection is missing.
  bool hand_over_held_back();
  void drop_held_back();

  const Torvex::Time::Clock& clock;
  double timeout;  // seconds
  bool batching = true;
  bool use_ring = true;
  Torvex::Net::WriteBatch batch{BATCH_PARTS, COPY_LIMIT};
  // The list the batch is for: the stream thread's own copy, which nobody
  // edits before the stream thread flushes and switches.
  std::vector<Destination>* batch_targets = nullptr;
  std::vector<int> ring_fds;  // the batch's connections as queued; reused
  bool mutex_held = false;
  // Units due while a controller held the output mutex, whole, and the
  // list they are for (which the stream keeps until they are out).
  std::vector<unsigned char> held_back;
  std::vector<Destination>* held_for = nullptr;
  std::vector<Connection> connections;
  // The final unit was sent: the connections close once they have it all.
  bool closing = false;
  // Some connection has a backlog: set under the output mutex.
  std::atomic<bool> behind{false};
  // A controller shut down a connection that did not take its backlog in
  // time: the stream fails at its next write.
  std::atomic<bool> given_up{false};
  // Set by the stream thread when a write finds the peer gone.
  mutable std::atomic<bool> closed_by_peer{false};
};

}  // namespace Halvern::Streamer
