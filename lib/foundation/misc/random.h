#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace Torvex::Misc {

// A fast multiply-with-carry byte generator, reseeded from the kernel's random
// source on its first call and every 67th call after. For ids, RTP values and
// message ids; values that must stay secret come from secure_random instead.
// Thread contract: any thread; each call takes the object's own mutex, so one
// generator (shared()) may serve the whole process. A failing kernel source
// throws std::system_error rather than seeding from the clock.
class Random {
public:
  Random() = default;
  virtual ~Random() = default;
  Random(const Random&) = delete;
  Random& operator=(const Random&) = delete;

  // The process-wide generator.
  static Random& shared();

  // n of 0 or less writes nothing, but still counts as a call.
  void generate_binary(unsigned char* buf, int n);
  uint64_t generate_64();  // first byte least significant
  uint32_t generate_32();
  // 0 to n - 1; n of 0 is taken as 1.
  uint32_t generate_up_to(unsigned n);
  std::string generate_hex(int n);

protected:
  // Fills the two state words with fresh seed. Tests replace it.
  virtual void seed(uint32_t& z, uint32_t& w);

private:
  std::mutex mutex;  // guards z, w and count
  uint32_t z = 0;
  uint32_t w = 0;
  uint32_t count = 0;
};

}  // namespace Torvex::Misc
