#pragma once

#include <exception>
#include <ostream>
#include <string>

namespace Torvex::Channel {

// The one exception a channel lets escape.
class Error : public std::exception {
public:
  // The numbers show in messages ("Channel error (1): ...").
  enum class Code : int {
    END_OF_DATA = 0,
    OUT_OF_BOUNDS = 1,  // a bound of a memory block was crossed
    STREAM_FAILED = 1,  // the standard stream under a channel has failed
    FAILED = 2,         // cannot rewind, or a system call failed
  };

  Error(Code error_, std::string text_) : error(error_), text(std::move(text_)) {}
  const char* what() const noexcept override { return text.c_str(); }

  Code error;
  std::string text;
};

// "Channel error (0): EOF"
std::ostream& operator<<(std::ostream& s, const Error& e);

}  // namespace Torvex::Channel
