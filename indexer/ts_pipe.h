#pragma once

#include <vector>

#include "indexer/packet.h"

namespace Halvern::IndexGen {

// A stage of the indexer's packet pipeline. Each pipe is handed every packet
// in input order and passes it, or a changed copy, to the pipes downstream.
// Thread contract: the indexer's one thread; no locks.
class TSPipe {
public:
  virtual ~TSPipe() = default;

  virtual void process(Packet& packet) = 0;

  std::vector<TSPipe*> pipes;  // downstream, in order; not owned
};

}  // namespace Halvern::IndexGen
