#include "net/net/socket_error.h"

#include <cstring>

namespace Torvex::Net {

namespace {

std::string error_text(int error) {
  char buffer[256];
  // GNU strerror_r: may return a static string instead of filling the buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace

std::string SocketError::get_string() const { return error ? error_text(error) : "EOF"; }

std::ostream& operator<<(std::ostream& os, const SocketError& e) {
  if (!e.error) return os << "Socket EOF";
  return os << "Socket Error (" << e.error << "): " << error_text(e.error);
}

}  // namespace Torvex::Net
