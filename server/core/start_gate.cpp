#include "core/start_gate.h"

#include <algorithm>

namespace Halvern::Streamer {

StartGate::StartGate(std::size_t slots_) : slots(std::max<std::size_t>(slots_, 1)) {}

StartGate::Turn::Turn(StartGate& gate_, std::uint32_t client_) : gate(gate_), client(client_) {
  Torvex::MT::Mutex::Lock guard(gate.mutex);
  ++gate.by_client[client];
  gate.waiting.push_back(this);
  // A cancelled wait re-takes the mutex and unwinds through here: the place
  // is given up before the guard lets the mutex go.
  struct Unwind {
    Turn& turn;
    bool armed = true;
    ~Unwind() {
      if (armed) turn.leave();
    }
  } unwind{*this};
  gate.admit();
  while (!admitted) admitted_signal.wait(gate.mutex);
  unwind.armed = false;
}

StartGate::Turn::~Turn() {
  Torvex::MT::Mutex::Lock guard(gate.mutex);
  leave();
}

void StartGate::Turn::leave() {
  if (admitted)
    --gate.running;
  else
    std::erase(gate.waiting, this);
  auto count = gate.by_client.find(client);
  if (count != gate.by_client.end() && --count->second == 0) gate.by_client.erase(count);
  gate.admit();
}

void StartGate::admit() {
  while (running < slots && !waiting.empty()) {
    // The first of the fewest: arrival order among equals.
    const auto next = std::ranges::min_element(waiting, {}, [this](const Turn* t) { return by_client.at(t->client); });
    Turn* turn = *next;
    waiting.erase(next);
    ++running;
    turn->admitted = true;
    turn->admitted_signal.signal();
  }
}

std::size_t StartGate::running_count() {
  Torvex::MT::Mutex::Lock guard(mutex);
  return running;
}

std::size_t StartGate::waiting_count() {
  Torvex::MT::Mutex::Lock guard(mutex);
  return waiting.size();
}

}  // namespace Halvern::Streamer
