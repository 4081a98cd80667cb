/*
 * Converts between a 32.32 fixed-point count of seconds since 1900 and calendar fields, ISO text,
 * time_t, timeval and tm. Text is parsed into a Split, whose constructor does the day arithmetic;
 * in the other direction split recovers the fields that get_tm and the text methods work from. A
 * constructor that rejects its input returns early and leaves value at 0, which the ISO and RFC
 * 822 methods turn into an empty string.
 */
#include "foundation/time/stamp.h"

#include <sys/time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Torvex::Time {

namespace {

constexpr uint32_t DAYS_BEFORE_MONTH[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr uint64_t DAY_SECONDS = 86400;
constexpr double TWO_TO_32 = 4294967296.0;

// Seconds as a 32.32 fixed-point count. Out-of-range input (negative, not a
// number, beyond 64 bits) would make the conversion undefined, so it is
// mapped to 0 or saturated instead.
uint64_t to_fixed(double seconds) {
  double scaled = seconds * TWO_TO_32;
  // Written as a negated comparison so that NaN, for which > is false, also gives 0.
  if (!(scaled > 0)) return 0;
  if (scaled >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(scaled);
}

// A field of at most four characters, so its value fits an int.
int field(const std::string& text, size_t pos, size_t len) {
  return static_cast<int>(std::strtol(text.substr(pos, len).c_str(), nullptr, 10));
}

std::string two_digits(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

}  // namespace

// A negative t wraps in the unsigned sum and still comes out right: -1 gives 2208988799, one
// second before 1970.
Stamp::Stamp(std::time_t t) : value((static_cast<uint64_t>(t) + POSIX_EPOCH_SECONDS) << 32) {}

Stamp::Stamp(const Split& s) {
  // The unsigned cast turns a month of 0 or less into a huge number, so one test covers both ends.
  if (static_cast<unsigned>(s.month - 1) >= 12) return;
  if (!(s.sec >= 0)) return;
  // January and February count leap days only up to the previous year, since their own leap day is
  // still to come. The constant 693960 makes 1900-01-01 day 0: 365 * 1900 = 693500, plus 474 - 18
  // + 4 leap days up to 1899.
  int64_t y = s.month <= 2 ? s.year - 1 : s.year;
  int64_t days = 365 * int64_t(s.year) + y / 4 - y / 100 + y / 400 - 693960 + DAYS_BEFORE_MONTH[s.month] + (s.day - 1);
  uint64_t whole = static_cast<uint32_t>(days * int64_t(DAY_SECONDS) + s.hour * int64_t(3600) + s.min * int64_t(60));
  // Seconds of 60 or more carry into the upper half, so 12:00:60 becomes 12:01:00.
  value = (whole << 32) + to_fixed(s.sec);
}

Stamp::Stamp(const std::string& text) {
  size_t len = text.size();
  // The shortest accepted form has 15 characters, as in 20240102T030405; the test also keeps len -
  // 6 and len - 2 below from wrapping.
  if (len <= 14) return;
  Split s;
  s.year = field(text, 0, 4);
  size_t p = text[4] == '-' ? 5 : 4;
  s.month = field(text, p, 2);
  size_t q = p + 2;
  if (text[q] == '-') ++q;
  s.day = field(text, q, 2);
  if ((text[q + 2] != 'T' && text[q + 2] != ' ') || q + 3 > len - 6) return;
  s.hour = field(text, q + 3, 2);
  size_t r = q + 5;
  if (text[r] == ':') ++r;
  s.min = field(text, r, 2);
  size_t sp = r + 2;
  if (text[sp] == ':') ++sp;
  if (sp > len - 2) return;
  // A zone suffix is read past and ignored: the time is taken as UTC.
  s.sec = std::strtod(text.c_str() + sp, nullptr);
  if (!std::isfinite(s.sec) || s.sec < 0) return;
  value = Stamp(s).value;
}

Stamp Stamp::from_timeval(const timeval& tv) {
  uint64_t s = static_cast<uint64_t>(tv.tv_sec) + POSIX_EPOCH_SECONDS;
  uint64_t u = static_cast<uint64_t>(tv.tv_usec);
  // A tv_usec below 1000000 needs 20 bits, so shifting it by 32 fits in 64; 500000 gives 2^31,
  // half a second.
  return Stamp((s << 32) + (u << 32) / 1000000);
}

Stamp Stamp::now() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return from_timeval(tv);
}

Split Stamp::split() const {
  // Counting whole 365-day years first and correcting for leap days
  // misplaces the last days of a year that follows a leap year, so the day
  // number is turned into a date by 400-year eras (proleptic Gregorian),
  // counted from 1 March so that the leap day falls at the end.
  uint64_t S = value >> 32;
  // 25567 days lie between 1900-01-01 and 1970-01-01, and 719468 between 0000-03-01 and
  // 1970-01-01.
  int64_t z = static_cast<int64_t>(S / DAY_SECONDS) - 25567 + 719468;  // days since 0000-03-01
  int64_t era = z / 146097;                                            // z is positive for every stamp
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month lengths from March on follow a 153-day pattern of five months. Day 306 gives mp 10,
  // hence 1 January, which belongs to the next calendar year and so gains 1 below.
  int64_t mp = (5 * doy + 2) / 153;
  Split out;
  out.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  out.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  out.year = static_cast<int>(yoe + era * 400 + (out.month <= 2 ? 1 : 0));
  uint64_t R = S % DAY_SECONDS;
  out.hour = static_cast<int>(R / 3600);
  out.min = static_cast<int>(R % 3600 / 60);
  out.sec = static_cast<double>(R % 60) + static_cast<double>(value & 0xFFFFFFFFu) / TWO_TO_32;
  return out;
}

int Stamp::weekday() const { return static_cast<int>((value >> 32) / DAY_SECONDS % 7 + 1); }

void Stamp::get_tm(struct tm& out) const {
  std::memset(&out, 0, sizeof out);
  Split s = split();
  out.tm_year = s.year - 1900;
  out.tm_mon = s.month - 1;
  out.tm_mday = s.day;
  out.tm_hour = s.hour;
  out.tm_min = s.min;
  out.tm_sec = static_cast<int>(s.sec);
  out.tm_wday = weekday() % 7;
}

// Shifts the stamp so that its UTC fields read as local time; going through time_t drops the
// fraction.
Stamp Stamp::localise() const {
  std::time_t t = time_t_value();
  struct tm local;
  if (!localtime_r(&t, &local)) return Stamp();
  Split s{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
          local.tm_hour,        local.tm_min,     static_cast<double>(local.tm_sec)};
  return Stamp(s);
}

Stamp Stamp::globalise() const {
  struct tm fields;
  get_tm(fields);
  // -1 lets mktime work out whether daylight saving applies to these local fields.
  fields.tm_isdst = -1;
  std::time_t t = mktime(&fields);
  return Stamp(t);
}

std::string Stamp::format(const std::string& fmt) const {
  struct tm fields;
  get_tm(fields);
  char buf[40];
  size_t n = strftime(buf, sizeof buf, fmt.c_str(), &fields);
  return std::string(buf, n);
}

std::string Stamp::rfc822() const {
  if (!valid()) return "";
  return format("%a, %d %b %Y %T GMT");
}

std::string Stamp::iso() const {
  if (!valid()) return "";
  Split s = split();
  return iso_date('-') + "T" + two_digits(s.hour) + ":" + two_digits(s.min) + ":" + Duration::seconds_text(s.sec) + "Z";
}

std::string Stamp::iso_minimal() const {
  if (!valid()) return "";
  return iso_date(0) + "T" + iso_time(0, true);
}

std::string Stamp::iso_date(char sep) const {
  if (!valid()) return "";
  Split s = split();
  std::string text = std::to_string(s.year);
  for (int n : {s.month, s.day}) {
    if (sep) text += sep;
    text += two_digits(n);
  }
  return text;
}

std::string Stamp::iso_time(char sep, bool with_seconds) const {
  if (!valid()) return "";
  Split s = split();
  std::string text = two_digits(s.hour);
  if (sep) text += sep;
  text += two_digits(s.min);
  if (with_seconds) {
    if (sep) text += sep;
    text += two_digits(static_cast<int>(s.sec));
  }
  return text;
}

std::time_t Stamp::time_t_value() const {
  // Both sides are made signed before subtracting, so stamps before 1970 come out negative.
  return static_cast<std::time_t>(value >> 32) - static_cast<std::time_t>(POSIX_EPOCH_SECONDS);
}

double Stamp::seconds() const { return static_cast<double>(value) / TWO_TO_32; }

Stamp& Stamp::operator+=(const Duration& d) {
  // to_fixed maps negative input to 0, so the sign has to be handled here.
  if (d.seconds() < 0)
    value -= to_fixed(-d.seconds());
  else
    value += to_fixed(d.seconds());
  return *this;
}

Stamp& Stamp::operator-=(const Duration& d) { return *this += Duration(-d.seconds()); }

Stamp operator+(Stamp s, const Duration& d) { return s += d; }
Stamp operator-(Stamp s, const Duration& d) { return s -= d; }

Duration operator-(const Stamp& later, const Stamp& earlier) {
  // The raw counts are unsigned, so the smaller is taken from the larger and the sign is applied
  // afterwards.
  if (later >= earlier) return Duration(static_cast<double>(later.raw() - earlier.raw()) / 4294967296.0);
  return Duration(-static_cast<double>(earlier.raw() - later.raw()) / 4294967296.0);
}

}  // namespace Torvex::Time
