#pragma once

namespace Torvex::MT {

// Plain sleeps; both are cancellation points and sleep the full time even
// when a signal interrupts them.
void sleep_us(unsigned long microseconds);
void sleep_s(unsigned seconds);

}  // namespace Torvex::MT
