#pragma once

#include <string>

#include "foundation/time/stamp.h"

namespace Torvex::Log {

// Levels: a higher number is more verbose.
constexpr int ERROR = 1;
constexpr int SUMMARY = 2;
constexpr int DETAIL = 3;

// One log line, passed by reference along a channel chain.
struct Message {
  int level = 0;
  Time::Stamp timestamp;  // when the line's newline was written
  std::string text;       // without the newline
};

}  // namespace Torvex::Log
