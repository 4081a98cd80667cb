#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

#include "core/read_records.h"
#include "core/ring_queue.h"

namespace Halvern::Streamer {

// When each byte of a stream is due on its stream thread's clock, and so how
// many are due by a given time. Bytes are counted in stream positions (those
// of RateEntry). The pacing period begins at `base`, whose byte is due at
// `start`; from there each byte takes the current rate's time up to the
// next rate entry not yet taken up, then each entry's rate up to the next.
// An entry at or behind the base has no stretch of its own. An entry's rate
// is what the output's rate profiles make of it when the entry falls due.
// When the data passes an entry whose rate differs, the period moves on to
// the entry, its start by the time the bytes up to it took at the old rate:
// taking an entry up moves no byte's due time.
//
// A rate of 0 (none known yet, or an entry's rate that is unknown or
// profiled to nothing) makes the bytes after it due once a rate is known:
// a new period begins when one is taken up, where the data then is.
//
// Threads: the stream thread's (send), or the main thread's inside a
// SendHold; only the input adds to `entries`, on the main thread at any
// time (a RingQueue of one producer). Nothing here allocates or locks.
class PacingSchedule {
public:
  // The rate to pace at for an input's rate, `elapsed` seconds after the
  // stream first took up a rate: the output's rate profiles.
  using Profiles = std::function<int(int rate, double elapsed)>;
  static constexpr double NEVER = std::numeric_limits<double>::infinity();

  // Room for queue_size entries ahead (at least one).
  PacingSchedule(int queue_size, Profiles profiles);
  PacingSchedule(const PacingSchedule&) = delete;
  PacingSchedule& operator=(const PacingSchedule&) = delete;

  // The rate entries of the data read and not yet passed, in the order of
  // the data; the input's read adds to them.
  RingQueue<RateEntry>& entries() { return queue; }

  // Bit/s; 0 while no rate is known.
  int rate() const { return current; }
  bool begun() const { return start.has_value(); }
  std::uint64_t base() const { return first; }
  // The byte the next send begins with.
  std::uint64_t position() const { return first + sent; }
  // True when a send must take up rate entries first: the data has reached
  // the next one, or no rate is known.
  bool entry_reached() const { return current == 0 || position() >= next.position; }

  // When the byte at stream position n is due: when every byte before it
  // has had its time. Bytes before the base were due by the period's
  // start. NEVER before the period has begun, or when a rate before n is
  // not known.
  double due_time(std::uint64_t n) const;
  // The stream position before which every byte is due by `t`: the base
  // while no rate is known, or before the period's start. A byte whose due
  // time has come is never held back by rounding: bytes_due(due_time(n))
  // >= n.
  std::uint64_t bytes_due(double t) const;

  // Stream thread (or inside a SendHold).
  // The period begins at `now` if it has not yet.
  void begin(double now);
  // Takes up every entry the data has reached, and the next one when no
  // rate is known. The in-file NPT of the last entry taken up, or -1 when
  // none was, or it had none.
  double take_entries(double now);
  void count_sent(std::uint64_t bytes) { sent += bytes; }
  // Everything not yet sent becomes due `seconds` later (a filter moved the
  // data's clock on by as much). False, and nothing moved, before the
  // period has begun.
  bool pause(double seconds);
  // No rate is known, and the next period begins from the position when
  // one is taken up (the next entry's, or the last one's again).
  void reset();
  // The entries' data is gone: they are dropped, and the next period
  // begins at the first entry of the data read after.
  void drop_entries();
  // The input goes back to stream position `from`: entries at or after it
  // are dropped, and the next one taken up lies no further.
  void drop_entries_from(std::uint64_t from);
  // The data goes on from stream position `at`.
  void move_to(std::uint64_t at);
  // The profiles' elapsed time counts from the next rate taken up.
  void restart_rate_clock() { rate_clock_start.reset(); }

private:
  // Bytes paced at one rate: from `at`, due at `due`, up to `end`, where
  // the entry `ahead` places ahead begins (NO_END: none).
  struct Stretch {
    std::uint64_t at;
    double due;
    int rate;
    std::uint64_t end;
    int ahead;
  };
  static constexpr std::uint64_t NO_END = std::numeric_limits<std::uint64_t>::max();

  // k = 0: `next`; k > 0: the queue's k-th.
  const RateEntry* entry_ahead(int k) const { return k == 0 ? &next : queue.peek(k - 1); }
  int profiled(const RateEntry& entry, double at) const;
  // The stretch from the base; the period has begun.
  Stretch first_stretch() const;
  // Sets s.end to the first entry from s.ahead on that lies beyond s.at.
  void find_end(Stretch& s) const;
  double end_due(const Stretch& s) const { return s.due + static_cast<double>(s.end - s.at) * 8.0 / s.rate; }
  // On to the stretch after s, which begins at its end, due at `due`.
  void step(Stretch& s, double due) const;

  RingQueue<RateEntry> queue;
  Profiles profiles;
  int current = 0;
  // Unset until the period begins: a stream thread's clock may read 0.
  std::optional<double> start;
  std::uint64_t first = 0;  // the base
  std::uint64_t sent = 0;   // bytes sent from the base on
  RateEntry next{0, 0, -1.0};
  bool loaded = false;  // next came from the queue
  bool taken = false;   // next was taken up (the queue had none after it)
  // The next period begins at the first entry of new data (the old was
  // dropped) rather than where the last one ended.
  bool from_entry = true;
  std::optional<double> rate_clock_start;
};

}  // namespace Halvern::Streamer
