#pragma once

#include <cstddef>
#include <map>
#include <memory>

#include "core/play_plan.h"

namespace Halvern::Streamer {

class Input;
class StreamServices;

// The probe of a stream's play plan: inputs of its own on the playlist's
// items, opened through the services the stream opens its inputs with (so
// that they read the same files and indexes the same way), asked, and
// dropped with the probe. Nothing of the stream is touched.
// Thread: the one planning; the services' open_input must allow it.
class InputProbe : public PlayProbe {
public:
  InputProbe(StreamServices& services, const PlayFacts& facts);
  ~InputProbe() override;
  InputProbe(const InputProbe&) = delete;
  InputProbe& operator=(const InputProbe&) = delete;

  // What the stream's own inputs have told of a file holds.
  bool can_trick(std::size_t k) override;
  void land_start(std::size_t k, double& f) override;
  void land_end(std::size_t k, double& f) override;
  // Reads the frame itself, into a buffer of the stream's buffer size.
  bool rewind_from(std::size_t k, double f, int multiple, double& picture) override;

private:
  // Item k's input, opened at the first question; null when it will not open.
  Input* input(std::size_t k);

  StreamServices& services;
  const PlayFacts& facts;
  std::map<std::size_t, std::unique_ptr<Input>> inputs;
};

}  // namespace Halvern::Streamer
