#pragma once

#include "foundation/log/filter.h"

namespace Torvex::Log {

// Passes messages whose level is at most `level`; 0 passes nothing.
// Thread contract: any thread; no state changes after construction.
class LevelFilter : public Filter {
public:
  LevelFilter(Channel& next_, int level_) : Filter(next_), level(level_) {}
  void log(Message& message) override;

private:
  const int level;
};

}  // namespace Torvex::Log
