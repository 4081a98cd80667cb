#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "foundation/log/filter.h"
#include "foundation/time/clock.h"

namespace Torvex::Log {

// Passes at most `burst` lines of one kind (kind_of) per period; the rest
// are counted and dropped, and once the period is over a line
// "(<N> similar lines suppressed) <last suppressed line>" is passed at the
// level of that line, before the next line of the kind or at the next
// line of any kind, whichever comes first (or when the filter goes). So a
// flood of one line, from one client or from many, cannot fill the disk.
//
// Thread contract: any thread. `mutex` guards `kinds` and `last_sweep` and
// is held while messages are passed on. Lock order: the distributor, this
// filter, then the channels after it.
class RateFilter : public Filter {
public:
  // Kinds tracked at once; lines of further kinds share one entry.
  static constexpr std::size_t MAX_KINDS = 1024;

  // burst 0 passes everything.
  RateFilter(Channel& next, int burst, const Time::Clock& clock = Time::Clock::system(), double period = 1.0);
  ~RateFilter() override;

  void log(Message& message) override;
  // Passes the counts of every kind with lines suppressed.
  void flush();
  // Drops every count unreported: a forked child's copies of its parent's
  // counts, which the parent reports itself.
  void forget();

private:
  struct Entry {
    double window_start = 0;
    int passed = 0;
    int suppressed = 0;
    Message last;  // the last line suppressed
  };

  // Under mutex: passes the count of an entry, if it has one.
  void report(Entry& entry, const Time::Stamp& when);
  // Under mutex: reports and forgets every entry whose period is over.
  void sweep(double now, const Time::Stamp& when);

  const int burst;
  const Time::Clock& clock;
  const double period;
  std::unordered_map<std::string, Entry> kinds;
  double last_sweep = 0;
};

}  // namespace Torvex::Log
