#pragma once

namespace Torvex::Init {

class AutoAction;

// The process-wide start-up list. It is created by the first `add`, so
// registrations work in any static-initialisation order.
// Thread contract: main thread only, before other threads exist.
class Sequence {
public:
  // Appends an action; called by the AutoAction constructor only.
  static void add(AutoAction* action);
  // Drops an action; called by the AutoAction destructor only.
  static void remove(AutoAction* action);
  // Runs every action by ascending rank; equal ranks keep the order in which
  // they were added. The list itself is left as it is.
  static void run();
};

}  // namespace Torvex::Init
