#include "foundation/log/tally.h"

#include "foundation/log/kind.h"

namespace Torvex::Log {

namespace {

thread_local Tally* current_tally = nullptr;

}  // namespace

bool Tally::admit(const std::string& text) {
  std::string kind = kind_of(text);
  auto found = kinds.find(kind);
  if (found == kinds.end()) {
    if (kinds.size() < MAX_KINDS) {
      kinds.emplace(std::move(kind), Kind{text, 0});
      return true;
    }
    ++other_suppressed;
    ++total_suppressed;
    return false;
  }
  ++found->second.suppressed;
  ++total_suppressed;
  return false;
}

std::string Tally::suppressed() const {
  std::string text;
  for (const auto& [kind, entry] : kinds) {
    if (entry.suppressed == 0) continue;
    if (!text.empty()) text += "; ";
    text += std::to_string(entry.suppressed) + " x " + entry.sample;
  }
  if (other_suppressed > 0) {
    if (!text.empty()) text += "; ";
    text += std::to_string(other_suppressed) + " x other errors";
  }
  return text;
}

Tally::Scope::Scope(Tally& tally) : previous(current_tally) { current_tally = &tally; }

Tally::Scope::~Scope() { current_tally = previous; }

Tally* Tally::current() { return current_tally; }

}  // namespace Torvex::Log
