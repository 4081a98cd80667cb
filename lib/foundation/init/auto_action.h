#pragma once

#include "foundation/init/action.h"

namespace Torvex::Init {

// An action that queues itself on the start-up sequence when it is built,
// normally as a static object before main. Lower ranks run first.
// Thread contract: built and destroyed on the main thread while no other
// thread runs (static initialisation and destruction, or tests).
class AutoAction : public Action {
public:
  explicit AutoAction(int rank = 0);
  ~AutoAction() override;
  AutoAction(const AutoAction&) = delete;
  AutoAction& operator=(const AutoAction&) = delete;

  int get_rank() const { return rank; }

private:
  int rank;
};

}  // namespace Torvex::Init
