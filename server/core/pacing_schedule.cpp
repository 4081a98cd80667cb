#include "core/pacing_schedule.h"

#include <algorithm>
#include <utility>

namespace Halvern::Streamer {

PacingSchedule::PacingSchedule(int queue_size, Profiles profiles_)
    : queue(std::max(1, queue_size)), profiles(std::move(profiles_)) {}

int PacingSchedule::profiled(const RateEntry& entry, double at) const {
  return profiles(static_cast<int>(entry.rate), at - rate_clock_start.value_or(at));
}

PacingSchedule::Stretch PacingSchedule::first_stretch() const {
  Stretch s{first, *start, current, NO_END, loaded && !taken ? 0 : 1};
  find_end(s);
  return s;
}

void PacingSchedule::find_end(Stretch& s) const {
  for (;; ++s.ahead) {
    const RateEntry* entry = entry_ahead(s.ahead);
    if (!entry) {
      s.end = NO_END;
      return;
    }
    if (entry->position > s.at) {
      s.end = entry->position;
      return;
    }
  }
}

void PacingSchedule::step(Stretch& s, double due) const {
  s.rate = profiled(*entry_ahead(s.ahead), due);
  s.at = s.end;
  s.due = due;
  ++s.ahead;
  find_end(s);
}

double PacingSchedule::due_time(std::uint64_t n) const {
  if (!start) return NEVER;
  if (n <= first) return *start;
  if (current <= 0) return NEVER;
  Stretch s = first_stretch();
  while (n > s.end) {
    step(s, end_due(s));
    if (s.rate <= 0) return NEVER;
  }
  return s.due + static_cast<double>(n - s.at) * 8.0 / s.rate;
}

std::uint64_t PacingSchedule::bytes_due(double t) const {
  if (current <= 0 || !start || t <= *start) return first;
  Stretch s = first_stretch();
  for (;;) {
    if (s.end != NO_END) {
      const double reached = end_due(s);
      if (t >= reached) {
        step(s, reached);
        if (s.rate <= 0) return s.at;
        continue;
      }
    }
    const std::uint64_t n = s.at + static_cast<std::uint64_t>((t - s.due) * s.rate * 0.125);
    if (n >= s.end) return s.end;
    // The product above may round a byte short of one whose due time, as
    // due_time works it out, has come.
    return s.due + static_cast<double>(n + 1 - s.at) * 8.0 / s.rate <= t ? n + 1 : n;
  }
}

void PacingSchedule::begin(double now) {
  if (!start) start = now;
}

double PacingSchedule::take_entries(double now) {
  begin(now);
  double npt = -1;
  // Every entry the data has passed applies now, so that the next unit is
  // timed by the rate of the stretch it lies in.
  bool due = entry_reached();
  while (due) {
    // What drop_entries left in `next` is no entry of the data.
    if (loaded) {
      const int old = current;
      if (!rate_clock_start) rate_clock_start = now;
      current = profiled(next, now);
      if (current != old) {
        if (old == 0) {
          // The period begins where the data to send begins: at the first
          // entry of new data, or where the last period left off.
          first = from_entry ? next.position : position();
          from_entry = false;
          sent = 0;
          start = now;
        } else {
          // Bytes up to the entry were due at the old rate (and those after
          // it, at a rate of 0, never). An entry behind the base (left by a
          // reset) moves nothing.
          const std::uint64_t total = position();
          const std::uint64_t at = std::clamp(next.position, first, total);
          *start += static_cast<double>(at - first) * 8.0 / old;
          sent = total - at;
          first = at;
        }
      }
      npt = next.npt >= 0 ? next.npt : -1;
      taken = true;
    }
    const RateEntry* entry = queue.front();
    if (!entry) break;
    next = *entry;
    queue.pop();
    due = !loaded || position() >= next.position;
    loaded = true;
    taken = false;
  }
  return npt;
}

bool PacingSchedule::pause(double seconds) {
  if (!start) return false;
  *start += seconds;
  return true;
}

void PacingSchedule::reset() {
  first += sent;
  sent = 0;
  current = 0;
  start.reset();
}

void PacingSchedule::drop_entries() {
  queue.clear();
  reset();
  next = RateEntry{0, 0, -1.0};
  loaded = false;
  taken = false;
  from_entry = true;
}

void PacingSchedule::drop_entries_from(std::uint64_t from) {
  queue.drop_newest_while([from](const RateEntry& entry) { return entry.position >= from; });
  if (next.position > from) next.position = from;
}

void PacingSchedule::move_to(std::uint64_t at) {
  first = at;
  sent = 0;
}

}  // namespace Halvern::Streamer
