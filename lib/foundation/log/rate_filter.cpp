/*
 * Limits how many similar log lines get through by keeping one time window per kind of line. log
 * sweeps out the windows that are over, then finds or opens the line's entry and either passes the
 * line or counts it. Counts leave as summary lines through report, which log, sweep and flush call
 * with the mutex held.
 */
#include "foundation/log/rate_filter.h"

#include "foundation/log/kind.h"

namespace Torvex::Log {

namespace {

// The shared entry of lines whose kind finds no room.
const std::string OVERFLOW_KIND = "\n";

}  // namespace

RateFilter::RateFilter(Channel& destination, int per_period, const Time::Clock& time, double seconds)
    : Filter(destination), burst(per_period), clock(time), period(seconds) {}

// The last counts go to next here, so that channel must outlive the filter.
RateFilter::~RateFilter() { flush(); }

void RateFilter::report(Entry& entry, const Time::Stamp& when) {
  if (entry.suppressed == 0) return;
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on a chain of +.
  std::string text = "(";
  text += std::to_string(entry.suppressed);
  text += " similar lines suppressed) ";
  text += entry.last.text;
  Message summary{entry.last.level, when, std::move(text)};
  entry.suppressed = 0;
  next.log(summary);
}

void RateFilter::sweep(double now, const Time::Stamp& when) {
  if (now - last_sweep < period) return;
  last_sweep = now;
  for (auto it = kinds.begin(); it != kinds.end();) {
    if (now - it->second.window_start >= period) {
      report(it->second, when);
      it = kinds.erase(it);
    } else {
      ++it;
    }
  }
}

void RateFilter::log(Message& message) {
  if (burst <= 0) {
    next.log(message);
    return;
  }
  MT::Mutex::Lock guard(mutex);
  const double now = clock.monotonic();
  // Done before the lookup, since a sweep erases entries and could leave found dangling.
  sweep(now, message.timestamp);
  std::string kind = kind_of(message.text);
  auto found = kinds.find(kind);
  if (found == kinds.end()) {
    if (kinds.size() >= MAX_KINDS) kind = OVERFLOW_KIND;
    found = kinds.try_emplace(kind).first;
    found->second.window_start = now;
  }
  Entry& entry = found->second;
  // Sweeps run at most once per period, so an entry can be over yet unswept: with period 1, opened
  // at 9.5 and kept by a sweep at 10.0, it is restarted here at 10.6.
  if (now - entry.window_start >= period) {
    report(entry, message.timestamp);
    entry.window_start = now;
    entry.passed = 0;
  }
  if (entry.passed < burst) {
    ++entry.passed;
    next.log(message);
    return;
  }
  ++entry.suppressed;
  entry.last = message;
}

void RateFilter::flush() {
  MT::Mutex::Lock guard(mutex);
  const Time::Stamp now = clock.wall();
  for (auto& [kind, entry] : kinds) report(entry, now);
  kinds.clear();
}

void RateFilter::forget() {
  MT::Mutex::Lock guard(mutex);
  kinds.clear();
}

}  // namespace Torvex::Log
