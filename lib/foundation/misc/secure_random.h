#pragma once

#include <cstddef>
#include <cstdint>

namespace Torvex::Misc {

// Bytes from the kernel's cryptographic random source (getrandom), for values
// that act as secrets: session handles, cookies, keys. There is no weaker
// fallback: when the source fails, std::system_error is thrown.
// Thread contract: any thread.
void secure_random(void* buf, size_t n);
uint64_t secure_random_64();

}  // namespace Torvex::Misc
