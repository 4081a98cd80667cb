#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>

#include "foundation/mt/cond_var.h"
#include "foundation/mt/mutex.h"

namespace Halvern::Streamer {

// Bounds how many stream starts run at once. Starts that all run together
// when a crowd arrives are each slow (they contend for the allocator, the
// address space and the processors), so a newcomer's start would take as
// long as the crowd's. Through the gate each start runs with few others,
// and of the starts waiting, one from the client address with the fewest
// starts under way or waiting goes next (in arrival order among equals):
// a newcomer is not queued behind a crowd from other addresses.
//
// Thread contract: any thread. `mutex` guards every field. A start that is
// cancelled while it waits or runs gives its place up on the way out.
class StartGate {
public:
  explicit StartGate(std::size_t slots);
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;

  // A start's place: taken when it is made (waiting for a free slot),
  // given up when it goes.
  class Turn {
  public:
    // client: the starting client's address (host order).
    Turn(StartGate& gate, std::uint32_t client);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

  private:
    friend class StartGate;
    // Gives the place up, and lets the next start in; under the gate's mutex.
    void leave();

    StartGate& gate;
    const std::uint32_t client;
    Torvex::MT::CondVar admitted_signal;
    bool admitted = false;
  };

  // Starts under way and waiting, for status and tests.
  std::size_t running_count();
  std::size_t waiting_count();

private:
  // Lets in waiting starts while slots are free; under mutex.
  void admit();

  const std::size_t slots;
  Torvex::MT::Mutex mutex;
  std::size_t running = 0;
  std::list<Turn*> waiting;                        // in arrival order
  std::map<std::uint32_t, std::size_t> by_client;  // starts under way or waiting
};

}  // namespace Halvern::Streamer
