#pragma once

namespace Torvex::MT {

class PoolThread;

// Where a pool thread hands itself back after each job.
class IPoolReplacer {
public:
  virtual ~IPoolReplacer() = default;
  // Called on the returning pool thread itself.
  virtual void replace(PoolThread* thread) = 0;
};

}  // namespace Torvex::MT
