/*
 * Checks how admission control asks, releases and reports its filters, using scripted ones whose
 * answers come from the configuration. The fixture registers the filter type under the name
 * "scripted", and its configure() writes an `admission` element from which the control builds one
 * filter per wanted result. Each filter appends what it is asked to a shared list, which the tests
 * compare as a whole, so order and omissions count as much as the calls themselves. The last test
 * reads the status from a second thread while the filters are being added.
 */
#include "core/admission_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/admission_filter.h"
#include "foundation/init/new_factory.h"
#include "support/fake_io.h"
#include "support/log_capture.h"

namespace Halvern::Streamer {
namespace {

// Global because the control creates the filters through the registry and the tests hold no
// pointer to them.
std::vector<std::string> admission_calls;
const RunningStreams* filter_streams = nullptr;  // the streams the last filter was made with

// Answers check with its "result" attribute and records every call.
class ScriptedFilter : public AdmissionFilter {
public:
  explicit ScriptedFilter(const FilterSetup& setup)
      : AdmissionFilter(setup), result(setup.element.get_attr_int("result", 0)) {
    filter_streams = &setup.streams;
  }
  // The call is recorded before the answer is given, so a filter that refuses shows up in the list
  // as well.
  AdmissionResult check(int index, const StreamRequest&, int rate) override {
    admission_calls.push_back(id + ":check:" + std::to_string(index) + ":" + std::to_string(rate));
    return static_cast<AdmissionResult>(result);
  }
  void release(int index, const StreamRequest&, int) override {
    admission_calls.push_back(id + ":release:" + std::to_string(index));
  }
  void get_status(Torvex::XML::Element& parent) override { parent.add("filter")->set_attr("id", id); }
  int result;
};

class AdmissionControlTest : public ::testing::Test {
protected:
  AdmissionControlTest() {
    admission_calls.clear();
    // Static, as the registry is given its address and is used again by later tests, after this
    // fixture is gone.
    static Torvex::Init::NewFactory<AdmissionFilter, ScriptedFilter, const FilterSetup&> factory;
    AdmissionControl::filter_registry.add("scripted", &factory);
  }

  // One scripted filter per result, with ids a, b, c ...
  void configure(const std::vector<int>& results) { configure(control, results); }
  // Ids follow the order of the results: {0, 3} gives a with result 0 and b with result 3. More
  // than 26 results would run past 'z'.
  void configure(AdmissionControl& target, const std::vector<int>& results) {
    auto* admission = config.replace_root("sorvend")->add("admission");
    char name = 'a';
    for (int r : results) {
      auto* f = admission->add("scripted");
      f->set_attr("id", std::string(1, name++));
      f->set_attr("result", std::to_string(r));
    }
    target.configure(config, streams);
  }

  Torvex::XML::Configuration config;
  TestSupport::NoStreams streams;
  // Declared after config and streams, so it is destroyed before them.
  AdmissionControl control;
  StreamRequest request;
  TestSupport::LogCapture log;
};

// The filter that refuses is released too: with {0, 3, 0}, b refuses, a and b are released in the
// order asked, and c hears nothing.
TEST_F(AdmissionControlTest, AskedInOrderAndRefusalReleasesEveryFilterAsked) {
  struct Case {
    const char* what;
    std::vector<int> results;
    AdmissionResult admitted;
    std::vector<std::string> calls;
  } cases[] = {
      {"all admit", {0, 0, 0}, AdmissionResult::ADMITTED, {"a:check:7:500", "b:check:7:500", "c:check:7:500"}},
      {"second refuses",
       {0, 3, 0},
       AdmissionResult::NOT_ENOUGH_BANDWIDTH,
       {"a:check:7:500", "b:check:7:500", "a:release:7", "b:release:7"}},
      {"first refuses", {1, 0, 0}, AdmissionResult::FORBIDDEN, {"a:check:7:500", "a:release:7"}},
      {"no filters", {}, AdmissionResult::ADMITTED, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    admission_calls.clear();
    log.clear();
    AdmissionControl fresh;
    configure(fresh, c.results);
    // Without filters nothing sets the pointer, which would still hold the value of an earlier
    // case.
    if (!c.results.empty()) {
      EXPECT_EQ(filter_streams, &streams);
    }
    EXPECT_EQ(fresh.admit(7, request, 500), c.admitted);
    EXPECT_EQ(admission_calls, c.calls);
    EXPECT_TRUE(log.contains("Attempting admission control for stream 7", 3));
    EXPECT_EQ(log.count("Admission control for stream 7 failed", 1), c.admitted == AdmissionResult::ADMITTED ? 0 : 1);
  }
}

// No admit() comes first: release() reaches the filters whether or not they were asked.
TEST_F(AdmissionControlTest, ReleaseTellsEveryFilter) {
  configure({0, 0});
  control.release(4, request, 100);
  EXPECT_EQ(admission_calls, (std::vector<std::string>{"a:release:4", "b:release:4"}));
  EXPECT_TRUE(log.contains("Releasing admission control resources for stream 4", 3));
}

TEST_F(AdmissionControlTest, NoAdmissionElement) {
  config.replace_root("sorvend");
  control.configure(config, streams);
  EXPECT_EQ(control.admit(1, request, 0), AdmissionResult::ADMITTED);
  control.release(1, request, 0);
  EXPECT_TRUE(admission_calls.empty());
  Torvex::XML::Element status("status");
  control.get_status(status);
  ASSERT_EQ(status.children.size(), 1u);
  EXPECT_EQ(status.children.front()->name, "hv:admission");
  EXPECT_TRUE(status.children.front()->children.empty());
}

TEST_F(AdmissionControlTest, BadChildrenAreLoggedAndSkipped) {
  auto* admission = config.replace_root("sorvend")->add("admission");
  // An element with an empty name stands for the whitespace between tags. It must be skipped
  // silently, as the single failure counted below belongs to "capacty".
  admission->add(new Torvex::XML::Element("", "\n  "));
  admission->add("scripted")->set_attr("id", "a");
  admission->add("capacty")->set_attr("streams", "3");
  admission->add("scripted")->set_attr("id", "b");
  control.configure(config, streams);
  EXPECT_EQ(log.count("Failed to create admission filter from XML:", 1), 1);
  EXPECT_EQ(log.count("capacty", 1), 1);
  Torvex::XML::Element status("status");
  control.get_status(status);
  auto& admission_status = status.get_child("hv:admission");
  ASSERT_EQ(admission_status.children.size(), 2u);
  EXPECT_EQ(admission_status.children.front()->get_attr("id", ""), "a");
  EXPECT_EQ(admission_status.children.back()->get_attr("id", ""), "b");
}

// The controllers serve before admission control is configured, so a status
// request may walk the filter list while it grows.
TEST_F(AdmissionControlTest, StatusAskedWhileFiltersAreAdded) {
  constexpr int FILTERS = 26;  // ids a to z
  std::atomic<bool> done{false};
  std::atomic<int> passes{0};
  // This and in_order are plain variables: only the reader writes them, and the main thread looks
  // after join().
  std::size_t most_seen = 0;
  bool in_order = true;
  std::thread status_reader([&] {
    while (!done.load()) {
      Torvex::XML::Element status("status");
      control.get_status(status);
      const auto& filters = status.get_child("hv:admission").children;
      most_seen = std::max(most_seen, filters.size());
      char expected = 'a';
      // Whatever number of filters a pass sees must be an unbroken run from a: three have to be a,
      // b, c.
      for (const auto* f : filters) in_order = in_order && f->get_attr("id", "") == std::string(1, expected++);
      ++passes;
    }
  });
  while (passes.load() == 0) std::this_thread::yield();
  // The reader has completed a pass by now, so it is already running when the list starts to grow.
  configure(std::vector<int>(FILTERS, 0));
  done = true;
  status_reader.join();
  EXPECT_TRUE(in_order);
  EXPECT_LE(most_seen, std::size_t{FILTERS});
}

}  // namespace
}  // namespace Halvern::Streamer
