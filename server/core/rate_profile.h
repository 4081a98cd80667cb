#pragma once

#include "core/module.h"

namespace Halvern::Streamer {

// Turns an input's bit rate into a sending rate. Called on the stream thread.
class RateProfile : public Module {
 public:
  explicit RateProfile(Torvex::XML::Element& element) : Module(element) {}
  virtual ~RateProfile() = default;

  // elapsed: seconds since the stream first applied a rate.
  virtual int get_rate(int rate, double elapsed) = 0;
};

}  // namespace Halvern::Streamer
