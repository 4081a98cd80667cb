#pragma once

#include <string>

namespace Torvex::Crypto {

// The one place that asks a person for a private-key pass phrase: with the
// terminal's echo off while it is typed, and with every copy wiped after use.
// Start-up thread only (it changes the terminal's settings).
class PassPhrase {
public:
  // Writes `prompt` to prompt_fd and reads one line from in_fd; leading and
  // trailing white space is dropped, inner spaces are kept. When in_fd is a
  // terminal its echo is off while the line is typed. False when nothing
  // could be read (end of input, or input not open).
  static bool read(const std::string& prompt, std::string& pass_phrase, int in_fd = 0, int prompt_fd = 1);

  // Overwrites the text's bytes before emptying it.
  static void wipe(std::string& pass_phrase);
};

}  // namespace Torvex::Crypto
