/*
 * Checks the text that Statistics::report writes, line by line, from hand-filled figures. Without
 * a PCR the duration is -1, and with a single one the rate lines are left out, as no time has
 * passed to divide by.
 */
#include "indexer/statistics.h"

#include <gtest/gtest.h>

#include <sstream>

namespace Halvern::IndexGen {
namespace {

TEST(Statistics, Report) {
  struct Case {
    const char* what;
    // In the rate cases the average is the distance between the two offsets, in bits, over the
    // duration: 312500 bytes * 8 / 2.5 s = 1000000, and 8000008 bits / 3 s is cut to 2666669.
    Statistics statistics;
    const char* report;
  } cases[] = {
      {"no PCR", {}, "Duration:\t-1\tseconds\n"},
      {"one PCR", {0, 0.0, 376, 376, 0, 2147483647}, "Duration:\t0\tseconds\n"},
      {"rate samples",
       {3, 2.5, 188, 188 + 312500, 1100000, 900000},
       "Duration:\t2.5\tseconds\n"
       "Average rate:\t1000000\tbits/sec\n"
       "Maximum rate:\t1100000\tbits/sec\n"
       "Minimum rate:\t900000\tbits/sec\n"},
      {"six significant digits",
       {3, 1234.56789, 0, 1000000, 9, 7},
       "Duration:\t1234.57\tseconds\n"
       "Average rate:\t6480\tbits/sec\n"
       "Maximum rate:\t9\tbits/sec\n"
       "Minimum rate:\t7\tbits/sec\n"},
      {"average cut towards zero",
       {3, 3.0, 0, 1000001, 5, 5},
       "Duration:\t3\tseconds\n"
       "Average rate:\t2666669\tbits/sec\n"
       "Maximum rate:\t5\tbits/sec\n"
       "Minimum rate:\t5\tbits/sec\n"},
      // An average no int holds stops at the limit.
      {"average beyond an int",
       {3, 0.01, 0, 4000000000, 5, 5},
       "Duration:\t0.01\tseconds\n"
       "Average rate:\t2147483647\tbits/sec\n"
       "Maximum rate:\t5\tbits/sec\n"
       "Minimum rate:\t5\tbits/sec\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ostringstream out;
    c.statistics.report(out);
    EXPECT_EQ(out.str(), c.report);
  }
}

}  // namespace
}  // namespace Halvern::IndexGen
