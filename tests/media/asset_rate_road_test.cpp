// Admission counts an asset at the rate its stream is paced at. An asset
// declared in a directory file with a rate of its own is looked up by the
// configuration-file provider, admitted by a capacity filter and played by
// the file input through a stream manager; a rate profile notes every rate
// the stream paces by.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/admission_control.h"
#include "core/directory.h"
#include "core/output.h"
#include "core/rate_profile.h"
#include "core/stream_manager.h"
#include "core/stream_result.h"
#include "foundation/init/new_factory.h"
#include "support/fake_io.h"
#include "support/index2_builder.h"
#include "support/temp_dir.h"
#include "support/test_directory.h"
#include "support/wait.h"

namespace Halvern::Streamer {
namespace {

std::mutex paced_mutex;
std::vector<int> paced_rates;  // under paced_mutex

// Passes each rate on unchanged, noting the rates the stream paces by (it
// asks for 0 until the input's first rate entry comes: nothing is sent at
// that).
class NotedRate : public RateProfile {
public:
  explicit NotedRate(Torvex::XML::Element& element) : RateProfile(element) {}
  int get_rate(int rate, double) override {
    std::lock_guard<std::mutex> guard(paced_mutex);
    if (rate != 0) paced_rates.push_back(rate);
    return rate;
  }
};

std::vector<int> noted_rates() {
  std::lock_guard<std::mutex> guard(paced_mutex);
  return paced_rates;
}

Torvex::Init::NewFactory<RateProfile, NotedRate, Torvex::XML::Element&> noted_rate_factory;
Torvex::Init::NewFactory<Output, TestSupport::FakeOutput, Torvex::XML::Element&> rated_output_factory;

// The server's directory and admission control behind the stream manager.
class DirectoryHost : public TestSupport::FakeHost {
public:
  DirectoryHost(Directory& assets_of, AdmissionControl& control)
      : FakeHost(R"(<sorvend>
  <groups><group id="g"><buffer size="65536" count="2"/></group></groups>
  <inputs><file/></inputs>
  <outputs><rated-fake id="o"><group id="g"/><rate-profiles><noted-rate/></rate-profiles></rated-fake></outputs>
</sorvend>)"),
        directory(assets_of),
        admission_control(control) {}
  bool lookup(const std::string& asset_id, AssetInfo& info) override { return directory.lookup(asset_id, info); }
  AdmissionResult admit(int index, const StreamRequest& request, int rate) override {
    return admission_control.admit(index, request, rate);
  }
  void release(int index, const StreamRequest& request, int rate) override {
    admission_control.release(index, request, rate);
  }

  Directory& directory;
  AdmissionControl& admission_control;
};

// The bit rate that admission control's capacity filter holds, from its
// status.
int counted_rate(AdmissionControl& control) {
  Torvex::XML::Element status("status");
  control.get_status(status);
  const double megabits =
      status.get_child("hv:admission").get_child("hv:capacity").get_child("hv:bandwidth").get_attr_real("used", -1);
  return static_cast<int>(megabits * 1000000 + 0.5);
}

TEST(AssetRateRoad, AdmissionCountsTheRateTheStreamIsPacedAt) {
  constexpr int STATED = 1000000;
  constexpr int INDEXED = 3008000;  // 376000 bytes a second
  struct Case {
    const char* what;
    bool indexed;
    int rate;
  } cases[] = {
      {"a rate attribute and an index of another rate", true, INDEXED},
      {"a rate attribute and no index", false, STATED},
  };
  StreamManager::output_registry.add("rated-fake", &rated_output_factory);
  Output::rate_profile_registry.add("noted-rate", &noted_rate_factory);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> guard(paced_mutex);
      paced_rates.clear();
    }
    TestSupport::TempDir dir;
    dir.write("a.ts", std::string(4 * 376000, 'G'));
    if (c.indexed) {
      std::vector<Index2::Block> blocks;
      for (int s = 0; s <= 4; ++s)
        blocks.push_back(Index2::Testing::make_block(0, s * 376000ull, s, Index2::Block::FLAG_NEW_NPT));
      dir.write("a.ts.hvi2", Index2::Testing::build_index(256, blocks));
    }
    dir.write("a.xml", "<directory><assets><asset id='movie' file='a.ts' rate='" + std::to_string(STATED) +
                           "'/></assets></directory>");
    TestSupport::TestDirectory assets("<directory><config-files><search directory='" + dir.path() +
                                      "/' pattern='*.xml'/></config-files></directory>");
    AdmissionControl admission;
    DirectoryHost host(assets.directory, admission);
    StreamManager manager(host);
    auto admission_config = TestSupport::parse_config("<sorvend><admission><capacity/></admission></sorvend>");
    admission.configure(*admission_config, manager);
    manager.configure_groups();

    StreamRequest request;
    request.asset_id = "movie";
    request.output_id = "o";
    request.destinations = {{Torvex::Net::EndPoint(Torvex::Net::IPAddress("10.0.0.1"), 5000), -1}};
    StreamResult result;
    ASSERT_TRUE(manager.start_stream(request, result));
    const int counted = counted_rate(admission);
    EXPECT_EQ(counted, c.rate);
    double speed = 1, from = -1, to = -1;
    ASSERT_TRUE(manager.play_stream(result.stream_id, speed, from, to));
    // The stream applies the input's rate when it starts sending, then the
    // rate the index measures at each point it passes (without an index,
    // the input's rate again at each read).
    EXPECT_TRUE(TestSupport::wait_until([&] {
      manager.service();
      return noted_rates().size() >= 2;
    }));
    for (const int rate : noted_rates()) EXPECT_EQ(rate, counted);
    manager.stop_stream(result.stream_id);
    manager.shutdown();
  }
}

}  // namespace
}  // namespace Halvern::Streamer
