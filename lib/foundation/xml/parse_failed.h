#pragma once

#include <exception>

namespace Torvex::XML {

// Thrown when XML cannot be read on; the message is already on the error stream.
class ParseFailed : public std::exception {
public:
  const char* what() const noexcept override { return "XML parse failed"; }
};

}  // namespace Torvex::XML
