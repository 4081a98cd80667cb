#pragma once

namespace Halvern::IndexGen {

// What tsindexer's process exit status tells its caller.
enum class ExitCode : int {
  OK = 0,               // indexed; also after the usage text asked for by -? or --help
  USAGE = 1,            // no input named, or an option value out of range
  FILE = 2,             // an unknown format, or a file that cannot be opened, read or written
  NO_STREAM_START = 6,  // no transport-stream packets found at the start of the input
  OFFSET_FILE = 7,      // the offset sync file cannot be opened
  SYNC_LOST = 9,        // the offset sync file stopped matching before the input ended
};

}  // namespace Halvern::IndexGen
