// The "limit", "multiple" and "fixed" rate profiles, alone and chained in an
// output, as the stream applies them.

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>

#include "core/output.h"
#include "core/rate_profile.h"
#include "foundation/init/sequence.h"
#include "support/fake_io.h"
#include "support/log_capture.h"
#include "support/xml_text.h"

namespace Halvern::Streamer {
namespace {

// Builds outputs around a given list of profiles and captures what they log. The tests ask the
// output for its rate, so the profiles are exercised through the chain that holds them.
class RateProfilesTest : public ::testing::Test {
protected:
  // Runs again for each test, so the sequence has to bear being repeated.
  RateProfilesTest() { Torvex::Init::Sequence::run(); }

  // An output whose "rate-profiles" element holds `profiles`.
  std::unique_ptr<TestSupport::FakeOutput> output(const std::string& profiles) {
    // Kept in the fixture so that the element outlives the output built from it. The next call
    // replaces it, so one output should be finished with before another is made.
    element = TestSupport::parse_xml("<udp id='out'><rate-profiles>" + profiles + "</rate-profiles></udp>");
    return std::make_unique<TestSupport::FakeOutput>(*element);
  }

  std::unique_ptr<Torvex::XML::Element> element;
  TestSupport::LogCapture log;
};

// Bandwidths are in Mbit/s and rates in bits/s, so a minimum of 4 lifts 3000000 to 4000000. A
// missing maximum means no cap. Where the minimum exceeds the maximum, the maximum wins: 1000000
// ends at 6000000, not 7000000. A multiple holds while the elapsed time is below its start time,
// so 9.99 s still doubles and 10.0 s does not; without a start time it holds throughout. Fractions
// of a bit are dropped: half of 3000001 is 1500000.
TEST_F(RateProfilesTest, EachProfileAlone) {
  struct Case {
    const char* profile;
    // The rate handed to the chain, in bits/s; a fixed profile ignores it.
    int rate;
    // Seconds; a start time of '1 min' is compared as 60.
    double elapsed;
    int expected;
  } cases[] = {
      {"<limit><minimum bandwidth='4'/><maximum bandwidth='6'/></limit>", 3000000, 0, 4000000},
      {"<limit><minimum bandwidth='4'/><maximum bandwidth='6'/></limit>", 5000000, 0, 5000000},
      {"<limit><minimum bandwidth='4'/><maximum bandwidth='6'/></limit>", 8000000, 0, 6000000},
      {"<limit><minimum bandwidth='2.5'/></limit>", 8000000, 0, 8000000},
      {"<limit><minimum bandwidth='2.5'/></limit>", 0, 0, 2500000},
      {"<limit><minimum bandwidth='7'/><maximum bandwidth='6'/></limit>", 1000000, 0, 6000000},
      {"<limit/>", 123, 0, 123},
      {"<multiple><rate multiple='2'/><start time='10'/></multiple>", 3000000, 9.99, 6000000},
      {"<multiple><rate multiple='2'/><start time='10'/></multiple>", 3000000, 10.0, 3000000},
      {"<multiple><rate multiple='2'/><start time='1 min'/></multiple>", 3000000, 59, 6000000},
      {"<multiple><rate multiple='0.5'/></multiple>", 3000001, 1e6, 1500000},
      {"<multiple/>", 3000001, 0, 3000001},
      {"<fixed bandwidth='3.75'/>", 0, 0, 3750000},
      {"<fixed bandwidth='3.75'/>", 9000000, 100, 3750000},
      // Beyond the 32-bit range a rate is held at its top.
      {"<fixed bandwidth='5000'/>", 1, 0, INT_MAX},
      {"<limit><minimum bandwidth='1e12'/></limit>", 1, 0, INT_MAX},
      {"<multiple><rate multiple='4'/></multiple>", 1000000000, 0, INT_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    auto out = output(c.profile);
    EXPECT_TRUE(out->is_valid());
    EXPECT_EQ(out->get_rate(c.rate, c.elapsed), c.expected);
  }
}

// Each profile works on the result of the one before, so order shows. At 1 s, doubling 6000000 and
// then limiting gives 10000000, while limiting first leaves 6000000 alone and doubling makes
// 12000000. At 6 s the multiple has lapsed and both orders agree.
TEST_F(RateProfilesTest, ChainsApplyInConfigurationOrder) {
  const std::string multiple = "<multiple><rate multiple='2'/><start time='5'/></multiple>";
  const std::string limit = "<limit><maximum bandwidth='10'/></limit>";
  struct Case {
    std::string chain;
    double elapsed;
    int expected;
  } cases[] = {
      {multiple + limit, 1, 10000000},
      {multiple + limit, 6, 6000000},
      {limit + multiple, 1, 12000000},
      {limit + multiple, 6, 6000000},
      {"", 1, 6000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chain + " at " + std::to_string(c.elapsed));
    EXPECT_EQ(output(c.chain)->get_rate(6000000, c.elapsed), c.expected);
  }
  // No rate-profiles element at all, as against the empty one in the table: the rate passes
  // through in both.
  element = TestSupport::parse_xml("<udp id='bare'/>");
  EXPECT_EQ(TestSupport::FakeOutput(*element).get_rate(6000000, 1), 6000000);
}

// Values that are not positive are refused, and so is 0.0000001 Mbit/s, a tenth of a bit per
// second.
TEST_F(RateProfilesTest, SettingsThatCannotPaceAStreamMakeTheOutputUnusable) {
  struct Case {
    const char* profile;
    const char* logged;
  } cases[] = {
      {"<fixed/>", "Rate profile 'fixed' is fixed but has no bandwidth"},
      {"<fixed id='f' bandwidth=''/>", "Rate profile 'f' has a fixed bandwidth of 0 Mbit/sec"},
      {"<fixed bandwidth='-2'/>", "has a fixed bandwidth of -2 Mbit/sec"},
      {"<fixed bandwidth='0.0000001'/>", "has a fixed bandwidth of 1e-07 Mbit/sec"},
      {"<limit><maximum bandwidth='-1'/></limit>", "Rate profile 'limit' has a limit that is no bandwidth (0--1"},
      {"<multiple><rate multiple='0'/></multiple>", "Rate profile 'multiple' has a multiple of 0"},
      {"<multiple><rate multiple='-1'/></multiple>", "has a multiple of -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    // The capture belongs to the fixture and spans the loop; without this the counts of exactly
    // one would include earlier cases.
    log.clear();
    // A sound profile goes first, to show that one bad profile later in the chain is enough to
    // reject the output.
    auto out = output(std::string("<limit/>") + c.profile);
    EXPECT_FALSE(out->is_valid());
    EXPECT_EQ(log.count(c.logged, 1), 1);
    EXPECT_EQ(log.count("Output 'out' not used: its rate profile", 1), 1);
  }
}

TEST_F(RateProfilesTest, ConstructionIsLogged) {
  output(
      "<limit><minimum bandwidth='2.5'/></limit>"
      "<multiple id='burst'><rate multiple='1.5'/><start time='2'/></multiple>"
      "<multiple><rate multiple='3'/></multiple><fixed bandwidth='3.75'/>");
  // The 0 stands for a maximum that was not given, not for a cap of zero.
  EXPECT_TRUE(log.contains("Creating rate profile 'limit' with limits 2500000-0 bits/sec", 3));
  EXPECT_TRUE(log.contains("Creating rate profile 'burst' with multiple 1.5 for 2 sec", 3));
  // Without a start time the message must stop after the multiple. The next check would also match
  // the longer text, so its absence is tested here.
  EXPECT_EQ(log.count("Creating rate profile 'multiple' with multiple 3 for", 3), 0);
  EXPECT_TRUE(log.contains("Creating rate profile 'multiple' with multiple 3", 3));
  EXPECT_TRUE(log.contains("Creating rate profile 'fixed' at 3750000 bits/sec", 3));
}

}  // namespace
}  // namespace Halvern::Streamer
