#pragma once

#include <compare>
#include <cstdint>
#include <ctime>
#include <string>

#include "foundation/time/duration.h"

struct timeval;

namespace Torvex::Time {

// A calendar moment broken down into fields (UTC unless said otherwise).
struct Split {
  int year = 1900;
  int month = 1;
  int day = 1;
  int hour = 0;
  int min = 0;
  double sec = 0.0;  // whole seconds and the fraction together
};

// A moment in time as 32.32 fixed point: whole seconds since 1900-01-01
// 00:00:00 UTC in the upper 32 bits, the fraction in units of 2^-32 s in the
// lower. This is the NTP layout; 0 means "no time". The range ends on
// 2036-02-07 06:28:15 UTC.
// Thread contract: a plain value; every operation is re-entrant.
class Stamp {
public:
  static constexpr uint64_t POSIX_EPOCH_SECONDS = 2208988800ULL;
  static constexpr uint64_t POSIX_EPOCH = POSIX_EPOCH_SECONDS << 32;

  constexpr Stamp() = default;
  constexpr explicit Stamp(uint64_t raw) : value(raw) {}
  constexpr explicit Stamp(unsigned long long raw) : value(raw) {}
  // A plain int is neither a raw value nor a time_t: say which.
  Stamp(int) = delete;
  explicit Stamp(std::time_t t);
  // ISO 8601 date-time; the invalid stamp when the text is not accepted.
  explicit Stamp(const std::string& iso_text);
  // From calendar fields; the invalid stamp for a month outside 1 to 12.
  explicit Stamp(const Split& split);

  static Stamp now();
  static Stamp from_timeval(const timeval& tv);

  static Stamp combine(const Split& split) { return Stamp(split); }
  Split split() const;
  int weekday() const;  // 1 Monday .. 7 Sunday
  void get_tm(struct tm& out) const;

  Stamp localise() const;
  Stamp globalise() const;

  // strftime of the UTC fields; "" when the text needs 40 bytes or more.
  std::string format(const std::string& fmt) const;
  std::string locale_date_time() const { return format("%x %H:%M"); }
  std::string locale_time() const { return format("%X"); }
  std::string locale_date() const { return format("%x"); }
  std::string rfc822() const;
  std::string iso() const;
  std::string iso_minimal() const;
  std::string iso_date(char sep = '-') const;
  std::string iso_time(char sep = ':', bool with_seconds = true) const;

  constexpr uint64_t raw() const { return value; }
  constexpr bool valid() const { return value != 0; }
  constexpr explicit operator bool() const { return valid(); }
  std::time_t time_t_value() const;
  explicit operator std::time_t() const { return time_t_value(); }
  // Seconds since 1900 with the fraction.
  double seconds() const;

  friend constexpr auto operator<=>(const Stamp&, const Stamp&) = default;

  Stamp& operator+=(const Duration& d);
  Stamp& operator-=(const Duration& d);

private:
  uint64_t value = 0;
};

Stamp operator+(Stamp s, const Duration& d);
Stamp operator-(Stamp s, const Duration& d);
// Negative when the left stamp is the earlier one.
Duration operator-(const Stamp& later, const Stamp& earlier);

}  // namespace Torvex::Time
