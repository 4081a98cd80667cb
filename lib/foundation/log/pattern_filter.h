#pragma once

#include <string>

#include "foundation/log/filter.h"

namespace Torvex::Log {

// Passes messages whose text matches a glob pattern (case-sensitive).
// Thread contract: any thread; no state changes after construction.
class PatternFilter : public Filter {
public:
  PatternFilter(Channel& next, std::string pattern) : Filter(next), pattern(std::move(pattern)) {}
  void log(Message& message) override;

private:
  const std::string pattern;
};

}  // namespace Torvex::Log
