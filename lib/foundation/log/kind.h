#pragma once

#include <string>
#include <string_view>

namespace Torvex::Log {

// What makes two log lines "the same line" for flood control: the text with
// every run of digits reduced to one '#', so that lines differing only in an
// address, a port, a count or a code of the same length class are one kind.
std::string kind_of(std::string_view text);

}  // namespace Torvex::Log
