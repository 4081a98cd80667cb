#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace TestSupport {

// Sets TZ for one scope and puts the previous value back afterwards.
class ScopedTimeZone {
public:
  explicit ScopedTimeZone(const char* zone) {
    const char* tz = std::getenv("TZ");
    had_tz = tz != nullptr;
    if (had_tz) saved = tz;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_tz)
      setenv("TZ", saved.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
  bool had_tz = false;
  std::string saved;
};

}  // namespace TestSupport
