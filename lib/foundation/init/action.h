#pragma once

namespace Torvex::Init {

// A start-up action.
class Action {
public:
  virtual ~Action() = default;
  virtual void initialise() = 0;
};

}  // namespace Torvex::Init
