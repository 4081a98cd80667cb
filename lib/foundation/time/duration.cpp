#include "foundation/time/duration.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

namespace Torvex::Time {

Duration::Duration(const std::string& text) : secs(0.0) {
  std::istringstream in(text);
  double result = 0.0;
  int colons = 0;
  while (in.good()) {
    double n;
    if (!(in >> n)) break;
    char c = 0;
    if (!(in >> c)) c = 0;
    if (c == ':') {
      result += n;
      ++colons;
      if (colons <= 2) {
        result *= 60;
      } else if (colons == 3) {
        // The three numbers so far were days:hours:minutes, summed as
        // if they were hours:minutes:seconds.
        double h = std::trunc(result / 3600);
        result = h * 86400 + (result - h * 3600) * 60;
      } else {
        break;
      }
      continue;
    }
    if (c) in.putback(c);
    in.clear();
    std::string word;
    in >> word;
    if (int m = units.multiplier(word)) {
      result += n * m;
    } else if (int d = units.divisor(word)) {
      result += n / d;
    } else {
      result += n;
      break;
    }
  }
  secs = result;
}

std::string Duration::seconds_text(double s) {
  // Significant digits shrink as the integer part shrinks, so the number of
  // decimals stays at nine for anything from a tenth of a second upwards.
  int significant = s >= 10 ? 11 : s >= 1 ? 10 : 9;
  int decimals = 0;
  if (s > 0 && std::isfinite(s)) {
    int exponent = static_cast<int>(std::floor(std::log10(s)));
    decimals = std::max(0, significant - 1 - exponent);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, s);
  // A fraction within half a nanosecond of the next minute must not print
  // as second 60.
  if (s < 60 && std::strtod(buf, nullptr) >= 60) std::snprintf(buf, sizeof buf, "59.999999999");
  const char* end = buf + std::strlen(buf);
  if (std::strchr(buf, '.')) {
    while (end[-1] == '0') --end;
    if (end[-1] == '.') --end;
  }
  std::string text = s < 10 ? "0" : "";
  return text.append(static_cast<const char*>(buf), end);
}

std::string Duration::hms() const {
  if (secs < 0) {
    // Appended rather than prefixed: g++ 12 warns falsely on "-" + string.
    std::string text(1, '-');
    return text += Duration(-secs).hms();
  }
  double t = std::floor(secs * 1000 + 0.5) / 1000;
  double hours = std::trunc(t / 3600);
  double r = t - hours * 3600;
  double minutes = std::trunc(r / 60);
  double s = r - minutes * 60;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02.0f:%02.0f:", hours, minutes);
  return buf + seconds_text(s);
}

double Duration::clock() {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0.0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace Torvex::Time
