#pragma once

#include <string>

namespace TestSupport {

// Runs a shell command with standard input from /dev/null; `output` receives
// its standard output and standard error. Returns its exit status, or -1
// when it did not exit normally.
int run_command(const std::string& command, std::string& output);

}  // namespace TestSupport
