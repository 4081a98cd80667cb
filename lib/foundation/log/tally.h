#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace Torvex::Log {

// The error lines of one connection, counted by kind (kind_of): the first
// line of each kind is logged, the others only counted, so that a client
// repeating one mistake costs one line rather than one per mistake. The
// counts go into the connection's closing line (suppressed()).
//
// While a Scope is alive on a thread, the global logger hands that thread's
// Error lines to the tally in the scope before it logs them.
// Thread contract: a tally is used by one thread at a time (the worker that
// serves its connection); Scope is per thread.
class Tally {
public:
  // Kinds counted one by one; past this, further new kinds share one count.
  static constexpr std::size_t MAX_KINDS = 32;

  // True when the line is the first of its kind and is to be logged.
  bool admit(const std::string& text);
  // Lines that were not logged.
  int suppressed_count() const { return total_suppressed; }
  // "<count> x <first line of the kind>" for each kind with lines not
  // logged, joined by "; "; "" when every line was logged.
  std::string suppressed() const;

  // Makes `tally` the current thread's for the scope's life.
  class Scope {
  public:
    explicit Scope(Tally& tally);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

  private:
    Tally* previous;
  };

  // The current thread's tally, or null.
  static Tally* current();

private:
  struct Kind {
    std::string sample;  // the first line of the kind
    int suppressed = 0;
  };
  std::map<std::string, Kind> kinds;
  int other_suppressed = 0;  // of kinds past MAX_KINDS
  int total_suppressed = 0;
};

}  // namespace Torvex::Log
