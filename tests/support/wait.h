#pragma once

#include <functional>

namespace TestSupport {

// Polls `condition` every millisecond until it holds or `seconds` pass;
// returns whether it held. For state that has no condition to wait on.
bool wait_until(const std::function<bool()>& condition, double seconds = 10);
}  // namespace TestSupport
