/*
 * Checks how CapacityFilter counts streams and bandwidth against its limits, through its answers,
 * its status XML and its log. A check that admits a governed stream records a claim under the
 * stream's number, and release gives that claim back. Streams outside the filter's route or asset
 * pattern are admitted without a claim. The fixture builds filters directly from attributes; the
 * last test goes through the configuration and AdmissionControl instead.
 */
#include "policy/capacity_filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/admission_control.h"
#include "foundation/init/sequence.h"
#include "support/fake_io.h"
#include "support/log_capture.h"

namespace Halvern::Streamer {
namespace {

// An empty address list gives a request without destinations, which the tests use as a case of its
// own.
StreamRequest request_to(const std::vector<std::string>& addresses, const std::string& asset = "movie") {
  StreamRequest r;
  r.asset_id = asset;
  for (const auto& a : addresses)
    r.destinations.push_back({Torvex::Net::EndPoint(Torvex::Net::IPAddress(a), 5000), -1});
  return r;
}

class CapacityFilterTest : public ::testing::Test {
protected:
  // A limit left out of the map is no limit: make({}) reports a maximum of 0 and logs "No limit".
  std::unique_ptr<CapacityFilter> make(const std::map<std::string, std::string>& attrs) {
    Torvex::XML::Element e("capacity");
    for (const auto& [k, v] : attrs) e.set_attr(k, v);
    // The element ends with this call while the filter lives on, so a reference to it kept in the
    // filter would dangle. The streams object belongs to the fixture and outlives the filter.
    return std::make_unique<CapacityFilter>(FilterSetup{e, streams});
  }
  // Reads the count from the status XML. The default of -1 keeps a missing attribute from passing
  // as a count of 0.
  static int used_streams(CapacityFilter& f) {
    Torvex::XML::Element parent("hv:admission");
    f.get_status(parent);
    return parent.get_child("hv:capacity").get_child("hv:streams").get_attr_int("used", -1);
  }

  StreamRequest local = request_to({"10.0.0.1"});
  TestSupport::LogCapture log;
  TestSupport::NoStreams streams;
};

TEST_F(CapacityFilterTest, StreamLimit) {
  auto f = make({{"streams", "2"}});
  EXPECT_EQ(f->check(1, local, 1000000), AdmissionResult::ADMITTED);
  EXPECT_EQ(f->check(2, local, 0), AdmissionResult::ADMITTED);  // a stream without rate still counts
  EXPECT_EQ(f->check(3, local, 1000000), AdmissionResult::TOO_MANY_STREAMS);
  EXPECT_EQ(log.count("Stream 3 blocked due to number of streams capacity limit on 'capacity' (2)", 1), 1);
  f->release(3, local, 1000000);  // the refused stream holds nothing
  EXPECT_EQ(used_streams(*f), 2);
  f->release(2, local, 0);
  EXPECT_EQ(log.count("released"), 0);  // nothing claimed, nothing logged
  // Releasing stream 2 left one claim of two, so there is room again.
  EXPECT_EQ(f->check(4, local, 1000000), AdmissionResult::ADMITTED);
}

TEST_F(CapacityFilterTest, BandwidthLimitPassesAtExactlyTheLimit) {
  auto f = make({{"bandwidth", "10"}});
  EXPECT_EQ(f->check(1, local, 6000000), AdmissionResult::ADMITTED);
  // 6000000 + 4000000 is exactly the limit of 10 Mbit/sec and still fits; one more bit per second
  // is refused.
  EXPECT_EQ(f->check(2, local, 4000000), AdmissionResult::ADMITTED);
  EXPECT_EQ(f->check(3, local, 1), AdmissionResult::NOT_ENOUGH_BANDWIDTH);
  EXPECT_TRUE(log.contains("Stream 3 blocked due to bandwidth capacity limit on 'capacity' (10 Mbit/sec)", 1));
  EXPECT_TRUE(log.contains("Stream 1 claimed 6 Mbit/sec from 'capacity'", 3));
  f->release(1, local, 123);  // gives back what it recorded, not the rate passed
  EXPECT_TRUE(log.contains("Stream 1 released 6 Mbit/sec from 'capacity'", 3));
  // With 6 of 10 Mbit/sec returned, 4 + 6 fits again. Had release subtracted the 123 passed to it,
  // 9999877 would still be in use and this check would fail.
  EXPECT_EQ(f->check(5, local, 6000000), AdmissionResult::ADMITTED);
}

TEST_F(CapacityFilterTest, StreamCountIsTestedFirst) {
  auto f = make({{"streams", "1"}, {"bandwidth", "1"}});
  EXPECT_EQ(f->check(1, local, 1000000), AdmissionResult::ADMITTED);
  // Stream 2 breaks both limits, so the answer shows which one was tested first.
  EXPECT_EQ(f->check(2, local, 1000000), AdmissionResult::TOO_MANY_STREAMS);
}

TEST_F(CapacityFilterTest, OnlyGovernedStreamsAreClaimed) {
  // Route and asset must both match before a stream is governed; each row below fails one of them.
  // With a limit of one stream, a wrong claim would show at once.
  auto f = make({{"streams", "1"}, {"route", "10.1.0.0/16"}, {"asset", "news*"}});
  struct Case {
    const char* what;
    StreamRequest request;
  } ungoverned[] = {
      {"asset case differs", request_to({"10.1.2.3"}, "News/today")},
      {"outside the route", request_to({"192.168.1.5"}, "news/today")},
      {"no destinations", request_to({}, "news/today")},
  };
  // Incremented before use, so the rows run as streams 11, 12 and 13, apart from streams 1 and 2
  // below.
  int index = 10;
  for (const auto& c : ungoverned) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(f->check(++index, c.request, 5), AdmissionResult::ADMITTED);
    EXPECT_EQ(used_streams(*f), 0);
  }
  // The second destination lies in the route: claimed once.
  StreamRequest two = request_to({"192.168.1.5", "10.1.2.3"}, "news/today");
  EXPECT_EQ(f->check(1, two, 5), AdmissionResult::ADMITTED);
  EXPECT_EQ(used_streams(*f), 1);
  EXPECT_EQ(f->check(2, two, 5), AdmissionResult::TOO_MANY_STREAMS);
}

TEST_F(CapacityFilterTest, Status) {
  auto plain = make({});
  Torvex::XML::Element parent("hv:admission");
  plain->get_status(parent);
  auto& capacity = parent.get_child("hv:capacity");
  // The id is the only attribute here: route and asset are written only when they were configured.
  EXPECT_EQ(capacity.attrs.size(), 1u);
  EXPECT_EQ(capacity.get_attr("id", ""), "capacity");
  EXPECT_EQ(capacity.get_child("hv:streams").get_attr("max", ""), "0");
  EXPECT_EQ(capacity.get_child("hv:streams").get_attr("used", ""), "0");
  EXPECT_EQ(capacity.get_child("hv:bandwidth").get_attr("max", ""), "0");

  auto f = make({{"id", "edge"}, {"route", "10.1.0.0/16"}, {"asset", "news*"}, {"bandwidth", "1000"}});
  f->check(1, request_to({"10.1.0.9"}, "news/a"), 2500000);
  Torvex::XML::Element status("hv:admission");
  f->get_status(status);
  auto& c = status.get_child("hv:capacity");
  EXPECT_EQ(c.get_attr("id", ""), "edge");
  EXPECT_EQ(c.get_attr("route", ""), "10.1.0.0/16");
  EXPECT_EQ(c.get_attr("asset", ""), "news*");
  EXPECT_EQ(c.get_child("hv:bandwidth").get_attr("max", ""), "1000");
  // Rates go in as bits per second and come out as Mbit/sec, so 2500000 reads "2.5".
  EXPECT_EQ(c.get_child("hv:bandwidth").get_attr("used", ""), "2.5");
}

// Concurrent starts may never claim more than the limit between them.
TEST_F(CapacityFilterTest, ConcurrentChecksNeverExceedTheLimit) {
  auto f = make({{"streams", "5"}});
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread takes its own copy of t, because the loop goes on changing the variable while the
    // thread runs. The rest is shared by reference, so the threads are joined before it is read.
    threads.emplace_back([&, t] {
      // Eight threads make 50 attempts each, 400 in all, and t * 100 + i gives every attempt its
      // own stream number: 0 to 49, 100 to 149, up to 749.
      for (int i = 0; i < 50; ++i)
        if (f->check(t * 100 + i, local, 1000) == AdmissionResult::ADMITTED) ++admitted;
    });
  }
  for (auto& t : threads) t.join();
  // Nothing is released, so exactly 5 must get in: more would mean a race between test and claim,
  // fewer a lost place.
  EXPECT_EQ(admitted.load(), 5);
  EXPECT_EQ(used_streams(*f), 5);
}

// The heading's colon is followed, at the heading's own level, by what it
// introduces: a summary log does not end on "Capacity filter 'id':".
TEST_F(CapacityFilterTest, TheSummaryNamesTheLimits) {
  const struct {
    std::map<std::string, std::string> attrs;
    std::vector<std::string> lines;
  } cases[] = {
      {{{"id", "cap"}, {"streams", "100"}, {"bandwidth", "2.5"}},
       {"Capacity filter 'cap':", " - Max streams: 100", " - Max bandwidth: 2.5 Mbit/sec"}},
      {{{"route", "10.0.0.0/8"}, {"asset", "live*"}},
       {"Capacity filter 'capacity':", " - Route: 10.0.0.0/8", " - Assets: live*"}},
      {{}, {"Capacity filter 'capacity':", " - No limit"}},
  };
  for (const auto& c : cases) {
    log.clear();
    // The filter is discarded at once, as the lines under test are logged while it is being made.
    make(c.attrs);
    // Compares the whole list, so an extra line, a missing one or a changed order fails too.
    EXPECT_EQ(log.texts(2), c.lines);
  }
}

// The "capacity" element makes a capacity filter once the start-up list ran.
TEST(CapacityFilterRegistration, BuiltFromTheAdmissionElement) {
  // Has to come before configure, because the "capacity" element is tied to its filter by the
  // start-up list.
  Torvex::Init::Sequence::run();
  Torvex::XML::Configuration config;
  // Each add goes one level deeper, giving capacity inside admission inside the root, with a limit
  // of one stream.
  config.replace_root("sorvend")->add("admission")->add("capacity")->set_attr("streams", "1");
  TestSupport::NoStreams none;
  AdmissionControl control;
  control.configure(config, none);
  StreamRequest request = request_to({"10.0.0.1"});
  EXPECT_EQ(control.admit(1, request, 0), AdmissionResult::ADMITTED);
  // The refusal proves that the filter was built from the element and is consulted by admit.
  EXPECT_EQ(control.admit(2, request, 0), AdmissionResult::TOO_MANY_STREAMS);
}

}  // namespace
}  // namespace Halvern::Streamer
