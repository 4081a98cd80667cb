#include "foundation/init/auto_action.h"

#include "foundation/init/sequence.h"

namespace Torvex::Init {

AutoAction::AutoAction(int rank_) : rank(rank_) { Sequence::add(this); }

// An action that goes before the process ends (one a test built) must not
// stay behind in the list as a dangling pointer.
AutoAction::~AutoAction() { Sequence::remove(this); }

}  // namespace Torvex::Init
