#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace Torvex::Time {

// A length of time in seconds, read from configuration text such as "30",
// "5 min", "250ms" or "1:30:00".
// Thread contract: a plain value; any thread may parse, format and call clock.
class Duration {
public:
  // The unit words duration text may carry. Constant tables, so they are
  // usable from any static initialiser that parses a duration.
  class Units {
  public:
    using Entry = std::pair<std::string_view, int>;

    // Seconds per unit ("min" -> 60), or 0 when the word is not a multiplier.
    constexpr int multiplier(std::string_view word) const { return find(multipliers, word); }
    // Units per second ("ms" -> 1000), or 0 when the word is not a divisor.
    constexpr int divisor(std::string_view word) const { return find(divisors, word); }

    static constexpr std::array<Entry, 19> multipliers{{
        {"s", 1},        {"sec", 1},     {"secs", 1},      {"second", 1},     {"seconds", 1},
        {"m", 60},       {"min", 60},    {"mins", 60},     {"minute", 60},    {"minutes", 60},
        {"h", 3600},     {"hour", 3600}, {"hours", 3600},  {"d", 86400},      {"day", 86400},
        {"days", 86400}, {"w", 604800},  {"week", 604800}, {"weeks", 604800},
    }};
    static constexpr std::array<Entry, 3> divisors{{
        {"ns", 1000000000},
        {"us", 1000000},
        {"ms", 1000},
    }};

  private:
    template <std::size_t N>
    static constexpr int find(const std::array<Entry, N>& table, std::string_view word) {
      for (const auto& [name, value] : table)
        if (name == word) return value;
      return 0;
    }
  };

  static constexpr Units units{};

  constexpr Duration(double seconds = 0.0) : secs(seconds) {}
  explicit Duration(const std::string& text);

  constexpr double seconds() const { return secs; }

  // "HH:MM:SS[.fff]", rounded to whole milliseconds.
  std::string hms() const;

  // Seconds of the monotonic clock; 0.0 when it cannot be read, in which
  // case callers fall back to the wall clock.
  static double clock();

  // Seconds below 60 as clock texts write them: at least two integer digits,
  // then up to nine decimals with trailing zeros dropped, never in exponent form.
  static std::string seconds_text(double seconds);

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;

private:
  double secs;
};

}  // namespace Torvex::Time
