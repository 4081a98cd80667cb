/*
 * Suppresses repeated log lines by exact text and sums them up afterwards. admit counts per text,
 * suppressed prints those counts, and Scope sets the thread-local pointer that current returns.
 */
#include "foundation/log/tally.h"

namespace Torvex::Log {

namespace {

thread_local Tally* current_tally = nullptr;

}  // namespace

bool Tally::admit(const std::string& text) {
  auto found = kinds.find(text);
  if (found == kinds.end()) {
    if (kinds.size() < MAX_KINDS) {
      // Starts at 0 because the count holds repeats only: three equal lines end at 2.
      kinds.emplace(text, 0);
      return true;
    }
    ++other_suppressed;
    ++total_suppressed;
    return false;
  }
  ++found->second;
  ++total_suppressed;
  return false;
}

std::string Tally::suppressed() const {
  std::string text;
  for (const auto& [line, count] : kinds) {
    if (count == 0) continue;
    if (!text.empty()) text += "; ";
    text += std::to_string(count) + " x " + line;
  }
  if (other_suppressed > 0) {
    if (!text.empty()) text += "; ";
    text += std::to_string(other_suppressed) + " x other errors";
  }
  return text;
}

// Keeping the earlier pointer lets scopes nest, provided they end in reverse order.
Tally::Scope::Scope(Tally& tally) : previous(current_tally) { current_tally = &tally; }

Tally::Scope::~Scope() { current_tally = previous; }

Tally* Tally::current() { return current_tally; }

}  // namespace Torvex::Log
