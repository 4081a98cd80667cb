/*
 * Checks an input that overrides just open and read: seeking and trick modes must be refused, and
 * filter must pass a buffer through the filters configured in the input's XML element. The filters
 * report through the global `seen`, which the second test clears before filtering.
 */
#include "core/input.h"

#include <gtest/gtest.h>

#include "core/input_filter.h"
#include "core/playlist_item.h"
#include "core/read_buffer.h"
#include "foundation/init/new_factory.h"
#include "support/log_capture.h"

namespace Halvern::Streamer {
namespace {

// Overrides only what an input must.
class MinimalInput : public Input {
public:
  explicit MinimalInput(Torvex::XML::Element& e) : Input(e) {}
  bool open(const PlaylistItem&) override { return true; }
  std::uint64_t read(ReadBuffer&, Torvex::Time::Stamp, Torvex::Time::Stamp, std::uint64_t, RingQueue<RateEntry>&,
                     RingQueue<AccessPoint>&) override {
    return 0;
  }
};

// Global because the test never holds the filters it configures, so it can't ask them directly.
std::vector<std::string> seen;

class NamedFilter : public InputFilter {
public:
  explicit NamedFilter(Torvex::XML::Element& e) : name(e.get_attr("name", "")) {}
  // Name "a" and a 42-byte buffer give "a42", so one entry shows both who ran and what it saw.
  void filter(ReadBuffer& buffer) override { seen.push_back(name + std::to_string(buffer.length)); }
  std::string name;
};

TEST(Input, BaseCannotSeekOrPlayTricks) {
  Torvex::XML::Element e("file");
  MinimalInput input(e);
  // Nonzero, so that a refused call that still wrote to its arguments would show in the last two
  // checks.
  double npt = 5;
  std::uint64_t offset = 7;
  EXPECT_FALSE(input.query_a());
  EXPECT_FALSE(input.query_b());
  EXPECT_FALSE(input.set_end(npt));
  EXPECT_FALSE(input.seek(npt, offset));
  EXPECT_FALSE(input.is_alignable());
  EXPECT_FALSE(input.start_trick_mode(4));
  EXPECT_FALSE(input.stop_trick_mode());
  EXPECT_EQ(input.get_length(), 0u);
  EXPECT_EQ(input.get_rate(), 0);
  EXPECT_EQ(npt, 5);
  EXPECT_EQ(offset, 7u);
}

TEST(Input, FiltersSeeBuffersInOrder) {
  // Static, so the address given to the registry stays valid after this test returns.
  static Torvex::Init::NewFactory<InputFilter, NamedFilter, Torvex::XML::Element&> factory;
  Input::filter_registry.add("named", &factory);
  TestSupport::LogCapture log;
  Torvex::XML::Element e("file");
  auto* filters = e.add("filters");
  filters->add("named")->set_attr("name", "a");
  // Sits between two registered names: "b" must still run after it.
  filters->add("unregistered");
  filters->add("named")->set_attr("name", "b");
  {
    MinimalInput input(e);
    ReadBuffer buffer(1024);
    buffer.length = 42;
    seen.clear();
    input.filter(buffer);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a42", "b42"}));
  EXPECT_TRUE(log.contains("Creating file input", 3));
}

}  // namespace
}  // namespace Halvern::Streamer
