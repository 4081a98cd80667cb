/*
 * Maps protocol names to values and back; either accepted spelling prints in upper case.
 */
#include "net/net/protocol.h"

namespace Torvex::Net {

// The constexpr constructor sets these before any dynamic initialization runs.
const Protocol Protocol::UNKNOWN{0};
const Protocol Protocol::TCP{1};
const Protocol Protocol::UDP{2};

Protocol::Protocol(const std::string& text) {
  if (text == "TCP" || text == "tcp")
    value = 1;
  else if (text == "UDP" || text == "udp")
    value = 2;
}

std::ostream& operator<<(std::ostream& os, const Protocol& p) {
  switch (p.value) {
    case 1: return os << "TCP";
    case 2: return os << "UDP";
    default: return os << "?UKNOWN?";
  }
}

}  // namespace Torvex::Net
