#pragma once

#include <sys/uio.h>

#include <cstddef>

namespace Torvex::Net {

// Takes `sent` bytes off the front of a gather array after a send that took
// only part of it: entries wholly sent become empty and the first one sent
// in part is trimmed to its rest, so that the array describes what is left.
// Returns the index of the first entry with bytes left (`count` when none).
int consume_iovec(iovec* entries, int count, std::size_t sent);

}  // namespace Torvex::Net
