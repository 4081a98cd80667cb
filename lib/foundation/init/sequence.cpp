#include "foundation/init/sequence.h"

#include <algorithm>
#include <vector>

#include "foundation/init/auto_action.h"

namespace Torvex::Init {

namespace {

// Built on first use, so it is complete before the first action that
// needs it and destroyed after the last one.
std::vector<AutoAction*>& actions() {
  static std::vector<AutoAction*> list;
  return list;
}

}  // namespace

void Sequence::add(AutoAction* action) { actions().push_back(action); }

void Sequence::remove(AutoAction* action) {
  auto& list = actions();
  list.erase(std::remove(list.begin(), list.end(), action), list.end());
}

void Sequence::run() {
  std::vector<AutoAction*> sorted = actions();
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const AutoAction* a, const AutoAction* b) { return a->get_rank() < b->get_rank(); });
  for (AutoAction* action : sorted) action->initialise();
}

}  // namespace Torvex::Init
