#pragma once

#include <string>
#include <string_view>

namespace Torvex::Log {

// Text from outside (a request line, a header, a file name) made safe to
// log: control characters, newlines included, become "\n", "\r", "\t" or
// "\xNN", and a backslash is doubled, so the text can neither start a line
// of its own nor pass itself off as an escape. Bytes 0x80 and up are kept.
// Without `backslashes` only control characters other than the tab change
// (the last line of defence in the channel, which must leave ordinary lines,
// tab-separated reports among them, as they are).
std::string escape(std::string_view text, bool backslashes = true);

}  // namespace Torvex::Log
