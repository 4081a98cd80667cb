#pragma once

#include <cmath>
#include <limits>

#include "core/module.h"

namespace Halvern::Streamer {

// Turns an input's bit rate into a sending rate. Called on the stream thread.
class RateProfile : public Module {
public:
  explicit RateProfile(Torvex::XML::Element& element) : Module(element) {}
  virtual ~RateProfile() = default;

  // elapsed: seconds since the stream first applied a rate. The result is
  // never negative: the stream paces by it.
  virtual int get_rate(int rate, double elapsed) = 0;

  // False when the profile's settings could not be used (the profile said
  // why when it was made); the output that holds it is then not valid.
  bool is_valid() const { return valid; }

protected:
  // A configured bandwidth in Mbit/s as bit/s, truncated toward zero; rates
  // beyond the 32-bit range are held at its top. False for a negative value
  // or one that is no number.
  static bool bandwidth_bits(double megabits, int& bits) {
    if (!(megabits >= 0)) return false;
    const double value = std::trunc(megabits * 1000000.0);
    constexpr int top = std::numeric_limits<int>::max();
    bits = value >= top ? top : static_cast<int>(value);
    return true;
  }

  bool valid = true;
};

}  // namespace Halvern::Streamer
