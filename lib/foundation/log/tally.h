#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace Torvex::Log {

// The error lines of one connection, counted by their text: the first line
// of each text is logged, its repeats only counted, so that a client
// repeating one mistake costs one line rather than one per mistake. Lines
// that differ in any character (two addresses refused, two ids unknown)
// tell different things and are each logged. The counts go into the
// connection's closing line (suppressed()).
//
// While a Scope is alive on a thread, the global logger hands that thread's
// Error lines to the tally in the scope before it logs them.
// Thread contract: a tally is used by one thread at a time (the worker that
// serves its connection); Scope is per thread.
class Tally {
public:
  // Texts counted one by one; past this, further new texts share one count.
  static constexpr std::size_t MAX_KINDS = 32;

  // True when the line is the first with its text and is to be logged.
  bool admit(const std::string& text);
  // Lines that were not logged.
  int suppressed_count() const { return total_suppressed; }
  // "<count> x <line>" for each text with lines not logged, joined by
  // "; "; "" when every line was logged.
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
  std::map<std::string, int> kinds;  // text: lines of it not logged
  int other_suppressed = 0;          // of texts past MAX_KINDS
  int total_suppressed = 0;
};

}  // namespace Torvex::Log
