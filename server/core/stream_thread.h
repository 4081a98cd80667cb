#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "foundation/mt/condition.h"
#include "foundation/mt/hand_over.h"
#include "foundation/mt/mutex.h"
#include "foundation/mt/pool_thread.h"
#include "foundation/time/clock.h"
#include "net/net/send_ring.h"

namespace Halvern::Streamer {

class RealtimeScheduler;
class ScheduledStream;

// Paces and sends the streams given to it: each cycle up to burst_length
// passes over its streams, then end_cycle of every stream, then one
// submission of the thread's SendRing (the streams' UDP sends of the cycle
// in one system call), then finish_cycle of every stream, then a tick of
// the real-time scheduler or a sleep. The ring is opened on the first run;
// where the kernel refuses one, the streams send directly.
// A sleeping thread wakes on a fixed grid of sleep_time (what a cycle took
// is not added to it), so that its cycles keep one phase and every stream
// sends the same bytes in every stretch of time, whatever the load; an edit
// that wakes it early is taken at once, but nothing is sent before the grid
// point. Its streams are paced by the grid point, not by when the wake
// came: a cycle sends what was due at its grid point, so a packet due just
// after a grid point goes out in the same cycle however late each wake is.
// A cycle that overran is followed at once by the next, unless a stream is
// still behind after its late sends: then the next is the first grid point
// a period after them, so that a stream sends at most a burst a period.
// Its stream list is a HandOver, so that the send loop takes no lock: an
// edit asks the loop to take the changed copy at the top of its next cycle
// (at once in a sleeping thread) and waits for it about a second at most.
// The loop goes back to its pool, which may end the thread at once, only
// when a removal it took in time emptied its list (EMPTIED): a list emptied
// by a removal the editor gave up on is still named by its owner, which
// tries that removal again and may place new streams on the thread
// meanwhile, so the loop cycles on without streams until then. An EMPTIED
// removal wakes the loop, which leaves as soon as the editor lets go of
// edit_mutex, so that its owner may place the next stream on it at once.
// Threads: run on the stream thread itself; the edits and get_stream_count
// on editors, which edit_mutex serialises (held for a whole edit; the loop
// takes it only when its list is empty, to see whether it may leave: it
// waits for it only once let_go is set, when the editor that set it is
// done with the thread and waits for nothing, so that it goes back to the
// pool once that editor is done with it); die from the pool's owner.
// edit_mutex guards let_go's changes; the loop reads it without the lock
// only to know whether to wait for the lock. Lock order: edit_mutex, then
// the own mutex of the hand-over's condition or of wake (never both at
// once).
class StreamThread : public Torvex::MT::PoolThread {
public:
  explicit StreamThread(Torvex::MT::IPoolReplacer& pool) : PoolThread(pool) {}
  ~StreamThread() override { cancel(); }

  // Settings copied from the group each time it hands the thread out.
  void configure(bool realtime, int sleep_time, int burst_length, RealtimeScheduler* scheduler,
                 const Torvex::Time::Clock& clock = Torvex::Time::Clock::system());
  // Starts the cycle loop on the pool thread; called by the group that took
  // the thread from the pool. Edits made before it apply at once.
  void start_cycles();

  // What a removal did.
  enum class Removal {
    // The loop did not take it in time (stuck in a send): the streams are
    // still served until it does, so they must not be deleted yet; a later
    // removal of them tries again.
    HELD,
    // The loop serves them no more, nor any stream of a removal held before.
    TAKEN,
    // As TAKEN, and the thread serves no stream now: it goes back to its
    // pool, which may end it at once, so the caller must not name it again.
    EMPTIED,
  };

  // Both wait for the loop to take the changed list, at most about a
  // second. False from add_stream only when an earlier switch is still
  // pending: then the stream was not added.
  bool add_stream(ScheduledStream* stream);
  // As add_stream for several streams with one switch of the loop. Unless
  // `wait`, it returns once the changed list is handed over (after waiting
  // for an earlier switch still pending): the loop serves the streams from
  // the top of its next cycle.
  bool add_streams(const std::vector<ScheduledStream*>& added, bool wait = true);
  Removal remove_stream(ScheduledStream* stream);
  // As remove_stream for several streams with one switch of the loop.
  Removal remove_streams(const std::vector<ScheduledStream*>& gone);
  // remove_streams in two steps, so that an editor of several threads waits
  // for them all together: offer_removal hands the changed list over
  // without waiting for anything (false when an earlier switch is still
  // pending: nothing changed yet); finish_removal, with that answer, then
  // waits for the loop until `deadline` (making the change first if the
  // offer was refused) and says what the removal did. The same editor
  // calls both, with no other edit of this thread between.
  bool offer_removal(const std::vector<ScheduledStream*>& gone);
  Removal finish_removal(const std::vector<ScheduledStream*>& gone, bool offered,
                         std::chrono::steady_clock::time_point deadline);
  int get_stream_count();

  // How long an edit waits for the loop to take it.
  static constexpr std::chrono::seconds PATIENCE{1};

  void run() override;

  // The wake-up after a cycle that was due at `deadline`: one period on,
  // at once when a cycle took longer than that (overload, a stopped
  // thread: cycle_time then says which grid point it sends for), but no
  // grid point before `not_before`; a cycle run early (an edit woke the
  // thread) leaves the grid point where it was. Seconds.
  static double next_wake(double deadline, double now, double period, double not_before = 0);
  // The grid point a cycle due at `deadline` and begun at `now` sends for:
  // the deadline, or the last grid point before `now` when the wake came
  // more than a period late; `now` itself when it came before the deadline.
  // Seconds.
  static double cycle_time(double deadline, double now, double period);
  // Also ends a running cycle loop at the top of its next cycle.
  void die(bool wait) override;

  // Messages the ring takes before it must be submitted.
  static constexpr unsigned RING_ENTRIES = 1024;

private:
  using List = std::vector<ScheduledStream*>;

  double clock() const;
  double period() const { return std::max(sleep_time, 0) / 1e6; }
  // deadline: the grid point of the cycle just done, moved on to the next.
  // True when an edit (or die) ended the sleep.
  bool pause(double& deadline, double not_before);
  // Sleeps until the grid point unless an edit comes first; as pause.
  bool sleep_until(double deadline);
  void open_ring();

  Torvex::MT::HandOver<List> streams{PATIENCE};
  // The loop's own: which streams of the cycle have nothing more to send.
  std::vector<char> done;
  // The loop's own, kept across runs; null where the kernel gave none.
  std::unique_ptr<Torvex::Net::SendRing> ring;
  bool ring_tried = false;
  // Set by an editor after its request, cleared by the loop at the top of
  // each cycle; a non-real-time loop sleeps on it so that a request ends the
  // sleep. Taken once per cycle, never per packet.
  Torvex::MT::Condition wake;
  Torvex::MT::Mutex edit_mutex;  // serialises editors
  // An EMPTIED removal let the loop go back to its pool.
  std::atomic<bool> let_go{false};
  std::atomic<bool> stopping{false};

  bool realtime = false;
  int sleep_time = 10000;  // microseconds
  int burst_length = 16;
  RealtimeScheduler* scheduler = nullptr;            // not owned
  const Torvex::Time::Clock* time_source = nullptr;  // not owned
};

}  // namespace Halvern::Streamer
