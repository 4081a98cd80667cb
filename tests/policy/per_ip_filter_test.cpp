#include "policy/per_ip_filter.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/stream_manager.h"
#include "core/stream_result.h"
#include "foundation/init/new_factory.h"
#include "support/fake_io.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "support/xml_text.h"

namespace Halvern::Streamer {
namespace {

using Torvex::Net::EndPoint;
using Torvex::Net::IPAddress;

using AdmissionResult::ADMITTED;
constexpr AdmissionResult REFUSED = AdmissionResult::NOT_ENOUGH_BANDWIDTH;

StreamRequest to(const std::vector<std::string>& addresses) {
  StreamRequest request;
  request.asset_id = "movie";
  for (const auto& address : addresses) request.destinations.push_back({EndPoint(IPAddress(address), 5000), -1});
  return request;
}

// Running streams that record the addresses a filter asks to sacrifice for,
// and sacrifice through `stop` when it is set, else answer `answer`.
class AskedStreams : public RunningStreams {
public:
  std::vector<std::string> asked;
  bool answer = true;
  std::function<bool(const IPAddress&)> stop;

  bool sacrifice_stream_for(const IPAddress& address) override {
    asked.push_back(address.get_dotted_quad());
    return stop ? stop(address) : answer;
  }
};

// A per-address filter made with running streams of its own.
class TestPerIPFilter : public AskedStreams, public PerIPFilter {
public:
  explicit TestPerIPFilter(Torvex::XML::Element& element) : PerIPFilter(FilterSetup{element, *this}) {}
};

class PerIPFilterTest : public ::testing::Test {
protected:
  std::unique_ptr<TestPerIPFilter> make(const std::string& attributes) {
    auto element = TestSupport::parse_xml("<per-ip " + attributes + "/>");
    return std::make_unique<TestPerIPFilter>(*element);
  }

  // Admission control's calls: a refusal is released at once.
  static AdmissionResult admit(PerIPFilter& filter, int index, const StreamRequest& request) {
    const AdmissionResult result = filter.check(index, request, 0);
    if (result != ADMITTED) filter.release(index, request, 0);
    return result;
  }

  TestSupport::LogCapture log;
};

TEST_F(PerIPFilterTest, CountsStreamsPerAddress) {
  auto filter = make("streams='2'");
  const StreamRequest five = to({"10.0.0.5"});
  EXPECT_EQ(admit(*filter, 1, five), ADMITTED);
  EXPECT_EQ(admit(*filter, 2, five), ADMITTED);
  EXPECT_EQ(admit(*filter, 3, five), REFUSED);
  EXPECT_EQ(log.count("Stream 3 blocked due to per-client IP limit on 'per-ip'", 1), 1);
  EXPECT_EQ(admit(*filter, 4, to({"10.0.0.6"})), ADMITTED);
  // Two destinations at one address count twice; none count nothing.
  EXPECT_EQ(admit(*filter, 5, to({"10.0.0.7", "10.0.0.7"})), ADMITTED);
  EXPECT_EQ(admit(*filter, 6, to({"10.0.0.7"})), REFUSED);
  EXPECT_EQ(admit(*filter, 7, to({})), ADMITTED);

  filter->release(1, five, 0);
  EXPECT_TRUE(log.contains("Stream 1 released from 'per-ip'", 3));
  EXPECT_EQ(admit(*filter, 8, five), ADMITTED);
  EXPECT_EQ(admit(*filter, 9, five), REFUSED);
}

TEST_F(PerIPFilterTest, AReleaseGivesBackOnlyWhatItsOwnCheckCounted) {
  auto filter = make("streams='2'");
  const StreamRequest five = to({"10.0.0.5"});
  ASSERT_EQ(admit(*filter, 1, five), ADMITTED);
  ASSERT_EQ(admit(*filter, 2, five), ADMITTED);
  // Refused at its second destination: the count of its first is taken
  // back, and the full address keeps both its streams however often the
  // refused stream is released.
  const StreamRequest both = to({"10.0.0.6", "10.0.0.5"});
  EXPECT_EQ(admit(*filter, 3, both), REFUSED);
  filter->release(3, both, 0);
  EXPECT_EQ(admit(*filter, 4, five), REFUSED);
  EXPECT_EQ(admit(*filter, 5, to({"10.0.0.6", "10.0.0.6"})), ADMITTED);

  // Released twice, a stream gives back once.
  filter->release(1, five, 0);
  filter->release(1, five, 0);
  EXPECT_EQ(admit(*filter, 6, five), ADMITTED);
  EXPECT_EQ(admit(*filter, 7, five), REFUSED);
}

TEST_F(PerIPFilterTest, ALimitOf0IsNoLimit) {
  auto filter = make("");
  for (int index = 1; index <= 5; ++index) EXPECT_EQ(admit(*filter, index, to({"10.0.0.5"})), ADMITTED);
  EXPECT_TRUE(filter->asked.empty());
}

TEST_F(PerIPFilterTest, SacrificeAsksForTheFullAddress) {
  struct Case {
    const char* sacrifice;
    bool answer;
    AdmissionResult result;
    std::vector<std::string> asked;
  } cases[] = {
      {"yes", true, ADMITTED, {"10.0.0.5"}},
      {"yes", false, REFUSED, {"10.0.0.5"}},  // no running stream to stop there
      {"1", true, REFUSED, {}},               // only T, t, Y and y mean true
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sacrifice) + (c.answer ? ", one stopped" : ", none found"));
    auto filter = make(std::string("streams='1' sacrifice='") + c.sacrifice + "'");
    filter->answer = c.answer;
    ASSERT_EQ(admit(*filter, 1, to({"10.0.0.6"})), ADMITTED);
    ASSERT_EQ(admit(*filter, 2, to({"10.0.0.5"})), ADMITTED);
    EXPECT_EQ(admit(*filter, 3, to({"10.0.0.7", "10.0.0.5"})), c.result);
    EXPECT_EQ(filter->asked, c.asked);
  }
}

Torvex::Init::NewFactory<Input, TestSupport::FakeInput, Torvex::XML::Element&> input_factory;
Torvex::Init::NewFactory<Output, TestSupport::FakeOutput, Torvex::XML::Element&> output_factory;

// Admission control with one per-address filter that sacrifices through the
// stream manager, as the server wires them.
class SacrificingHost : public TestSupport::FakeHost {
public:
  SacrificingHost()
      : FakeHost(R"(<sorvend><groups><group><burst length="0"/></group></groups>
                    <inputs><fake-input id="file"/></inputs><outputs><fake/></outputs></sorvend>)") {
    element = TestSupport::parse_xml("<per-ip streams='1' sacrifice='yes'/>");
    filter = std::make_unique<TestPerIPFilter>(*element);
  }
  AdmissionResult admit(int index, const StreamRequest& request, int rate) override {
    const AdmissionResult result = filter->check(index, request, rate);
    if (result != ADMITTED) filter->release(index, request, rate);
    return result;
  }
  void release(int index, const StreamRequest& request, int rate) override {
    FakeHost::release(index, request, rate);
    filter->release(index, request, rate);
  }

  std::unique_ptr<Torvex::XML::Element> element;
  std::unique_ptr<TestPerIPFilter> filter;
};

TEST_F(PerIPFilterTest, ASacrificedStreamIsTheOldestToThatAddressAndGivesBackWhenReaped) {
  StreamManager::input_registry.add("fake-input", &input_factory);
  StreamManager::output_registry.add("fake", &output_factory);
  TestSupport::FakeMedia media;
  TestSupport::FakeMedia::current = &media;
  SacrificingHost host;
  AssetInfo movie;
  movie.variants = {TestSupport::fake_playlist({TestSupport::fake_item("a", 10, 1000000)})};
  host.assets["movie"] = movie;
  auto manager = std::make_unique<StreamManager>(host);
  manager->configure_groups();
  host.filter->stop = [&](const IPAddress& address) { return manager->sacrifice_stream_for(address); };

  auto start = [&](std::uint64_t id, const char* address) {
    StreamRequest request = to({address});
    request.output_id = "fake";
    request.stream_id = id;
    StreamResult result;
    return manager->start_stream(request, result);
  };
  auto running = [&](std::uint64_t id) { return manager->get_stream_duration(id) != -1; };
  auto reaped = [&](std::size_t count) {
    return TestSupport::wait_until([&] { return host.released_indexes().size() >= count; });
  };

  ASSERT_TRUE(start(0x30, "10.0.0.6"));  // the lowest id, elsewhere
  ASSERT_TRUE(start(0x50, "10.0.0.5"));
  ASSERT_TRUE(start(0x70, "10.0.0.5"));  // takes the place of 0x50
  EXPECT_FALSE(running(0x50));
  EXPECT_TRUE(running(0x30));
  ASSERT_TRUE(reaped(1));
  // Once 0x50 is reaped the address counts 0x70 alone: the next start there
  // replaces it in turn.
  ASSERT_TRUE(start(0x90, "10.0.0.5"));
  EXPECT_FALSE(running(0x70));
  EXPECT_TRUE(running(0x90));
  EXPECT_TRUE(running(0x30));
  ASSERT_TRUE(reaped(2));
  EXPECT_EQ(host.filter->asked, (std::vector<std::string>{"10.0.0.5", "10.0.0.5"}));

  manager->shutdown();
  manager.reset();
  TestSupport::FakeMedia::current = nullptr;
}

}  // namespace
}  // namespace Halvern::Streamer
