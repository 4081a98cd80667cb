#pragma once

#include <string>

#include "foundation/log/filter.h"

namespace Torvex::Log {

// Passes messages whose text matches a glob pattern (case-sensitive).
// Thread contract: any thread; no state changes after construction.
class PatternFilter : public Filter {
public:
  PatternFilter(Channel& next_, std::string pattern_) : Filter(next_), pattern(std::move(pattern_)) {}
  void log(Message& message) override;

private:
  const std::string pattern;
};

}  // namespace Torvex::Log
