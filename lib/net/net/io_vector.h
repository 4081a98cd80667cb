#pragma once

#include <sys/uio.h>

#include <cstddef>

namespace Torvex::Net {

// Takes `sent` bytes off the front of a gather array after a send that took
// only part of it: entries wholly sent become empty and the first one sent
// in part is trimmed to its rest, so that the array describes what is left.
// Returns the index of the first entry with bytes left (`count` when none).
int consume_iovec(iovec* entries, int count, std::size_t sent);

// Adds the part {base, size} after the `count` entries of a gather array:
// it extends the last one when it begins where that one ends (two pieces of
// one buffer, two copies made back to back), unless that entry is before
// `floor`; else it takes a new entry, which the caller has made room for.
// Returns the new count.
std::size_t append_iovec(iovec* entries, std::size_t count, std::size_t floor, void* base, std::size_t size);

}  // namespace Torvex::Net
