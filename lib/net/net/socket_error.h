#pragma once

#include <ostream>
#include <string>

namespace Torvex::Net {

// Thrown by the non-raw socket calls. error is the errno of the failed call;
// 0 means the peer closed the connection.
struct SocketError {
  int error = 0;

  explicit SocketError(int error_) : error(error_) {}
  std::string get_string() const;
};

std::ostream& operator<<(std::ostream& os, const SocketError& e);

}  // namespace Torvex::Net
