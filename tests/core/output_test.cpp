/*
 * Runs an Output's chain building, rate calculation and packet cutting against recording fakes.
 * The fixture registers fake filters and rate profiles by name in Output's class-wide registries,
 * make_element writes a configuration that names them, and constructing a FakeOutput from it
 * builds the chains. send() then cuts the buffer, passes it through the filters and hands it to
 * send_data, which notes what arrived. The filters write to one list shared by the whole program,
 * so it has to be emptied before each run whose calls are counted.
 */
#include "core/output.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/output_filter.h"
#include "core/rate_profile.h"
#include "foundation/init/new_factory.h"
#include "foundation/misc/segment_buffer.h"
#include "support/log_capture.h"

namespace Halvern::Streamer {
namespace {

// Global because the filters are made by the registered factories, so the tests hold no pointer to
// them. Entries are in call order, which also shows the order of the chain.
std::vector<std::string> filter_calls;

class MarkFilter : public OutputFilter {
public:
  explicit MarkFilter(Torvex::XML::Element& e) : OutputFilter(e) {}
  // Writes one entry as id, length and flags, joined by colons: the first filter given a 1316-byte
  // packet notes mark1:1316: and then the flags as a number.
  void filter(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>&, SendFlags flags, double, double) override {
    filter_calls.push_back(id + ":" + std::to_string(data.get_length()) + ":" +
                           std::to_string(static_cast<std::uint32_t>(flags)));
  }
};

// Paired with PlusElapsed because doubling and adding do not commute, so the resulting rate tells
// which profile ran first.
class TimesTwo : public RateProfile {
public:
  explicit TimesTwo(Torvex::XML::Element& e) : RateProfile(e) {}
  int get_rate(int rate, double) override { return rate * 2; }
};

class PlusElapsed : public RateProfile {
public:
  explicit PlusElapsed(Torvex::XML::Element& e) : RateProfile(e) {}
  int get_rate(int rate, double elapsed) override { return rate + static_cast<int>(elapsed); }
};

class FakeOutput : public Output {
public:
  explicit FakeOutput(Torvex::XML::Element& e) : Output(e) {}
  // Notes the call before returning the scripted result, so a send that fails leaves a record too.
  bool send_data(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>&, SendFlags flags) override {
    sent_lengths.push_back(data.get_length());
    sent_flags.push_back(flags);
    return succeed;
  }
  std::size_t filter_count() const { return filters.size(); }
  std::uint32_t get_packet_size() const { return packet_size; }

  bool succeed = true;
  std::vector<std::uint64_t> sent_lengths;
  std::vector<SendFlags> sent_flags;
};

class OutputTest : public ::testing::Test {
protected:
  OutputTest() {
    filter_calls.clear();
    // Static, so that the addresses given to the registries stay valid after the fixture object
    // that registered them is gone.
    static Torvex::Init::NewFactory<OutputFilter, MarkFilter, Torvex::XML::Element&> mark;
    static Torvex::Init::NewFactory<RateProfile, TimesTwo, Torvex::XML::Element&> times_two;
    static Torvex::Init::NewFactory<RateProfile, PlusElapsed, Torvex::XML::Element&> plus;
    Output::filter_registry.add("mark", &mark);
    Output::rate_profile_registry.add("times-two", &times_two);
    Output::rate_profile_registry.add("plus-elapsed", &plus);
  }

  // An output element with the named filters and rate profiles.
  static std::unique_ptr<Torvex::XML::Element> make_element(const std::vector<std::string>& filters,
                                                            const std::vector<std::string>& profiles) {
    auto element = std::make_unique<Torvex::XML::Element>("udp");
    Torvex::XML::Element& e = *element;
    if (!filters.empty()) {
      auto* list = e.add("filters");
      // The child is added before the argument of set_attr is evaluated, so numbering starts at 1.
      // An unknown name uses up a number too: mark, nosuch, mark become mark1, nosuch2, mark3.
      for (const auto& name : filters) list->add(name)->set_attr("id", name + std::to_string(list->children.size()));
    }
    if (!profiles.empty()) {
      auto* list = e.add("rate-profiles");
      for (const auto& name : profiles) list->add(name);
    }
    return element;
  }

  // A member, so it is in place before the test body runs and sees what an output logs while it is
  // constructed.
  TestSupport::LogCapture log;
};

TEST_F(OutputTest, Defaults) {
  Torvex::XML::Element e("udp");
  FakeOutput out(e);
  EXPECT_EQ(out.get_packet_size(), 1316u);
  EXPECT_EQ(out.filter_count(), 0u);
  EXPECT_TRUE(out.is_valid());
  EXPECT_EQ(out.get_source().port, 0);
  EXPECT_EQ(out.get_source().host, Torvex::Net::IPAddress(0u));
  EXPECT_EQ(out.get_rate(3000000, 2.5), 3000000);

  // An empty source address is the default too, not one that is refused.
  e.add("source")->set_attr("address", "");
  FakeOutput empty_source(e);
  EXPECT_TRUE(empty_source.is_valid());
  EXPECT_EQ(empty_source.get_source().host, Torvex::Net::IPAddress(0u));
}

TEST_F(OutputTest, ChainsKeepConfigurationOrder) {
  auto e = make_element({"mark", "nosuch", "mark"}, {"times-two", "plus-elapsed"});
  e->add("source")->set_attr("address", "127.0.0.1");
  FakeOutput out(*e);
  // The unknown name is logged and skipped, and the filter after it is still loaded.
  EXPECT_EQ(out.filter_count(), 2u);
  EXPECT_EQ(log.count("Unknown output filter 'nosuch' in output 'udp'", 1), 1);
  EXPECT_EQ(out.get_rate(10, 5.0), 25);  // (10 * 2) + 5
  EXPECT_EQ(out.get_source().host, Torvex::Net::IPAddress(0x7f000001u));

  auto reversed = make_element({}, {"plus-elapsed", "times-two"});
  FakeOutput other(*reversed);
  EXPECT_EQ(other.get_rate(10, 5.0), 30);  // (10 + 5) * 2
}

// A send is held back, with the data untouched, when the budget is below a packet or when less
// than a packet is buffered and short ones are not allowed. Otherwise the data is cut to at most
// 1316 bytes and that length is returned.
TEST_F(OutputTest, SendCuttingRules) {
  struct Case {
    const char* what;
    std::uint64_t available, budget;
    SendFlags flags;
    // What send() returns. 0 is ambiguous: it means held back, or an empty final packet that did
    // go out.
    int result;
    std::uint64_t left;  // bytes the data holds afterwards
  } cases[] = {
      {"budget below a packet", 5000, 1000, SendFlags::NONE, 0, 5000},
      {"less than a packet buffered", 1000, 5000, SendFlags::NONE, 0, 1000},
      {"short packet allowed", 1000, 5000, SendFlags::SHORT_ALLOWED, 1000, 1000},
      {"whole packet", 5000, 5000, SendFlags::NONE, 1316, 1316},
      {"budget of exactly a packet", 1316, 1316, SendFlags::NONE, 1316, 1316},
      {"trick play", 5000, 99999, SendFlags::TRICK_PLAY | SendFlags::SHORT_ALLOWED, 1316, 1316},
      {"final empty packet", 0, 0, SendFlags::END_OF_STREAM | SendFlags::SHORT_ALLOWED, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    filter_calls.clear();
    auto e = make_element({"mark", "mark"}, {});
    FakeOutput out(*e);
    std::vector<std::uint8_t> bytes(c.available + 1);
    Torvex::Misc::SegmentBuffer data(4);
    // Three views, as the stream's read buffers give them.
    std::uint64_t third = c.available / 3;
    // The last view takes the remainder: 5000 bytes split into 1666, 1666 and 1668, so a packet
    // fits in the first view, while 1316 split into 438, 438 and 440, so the packet spans all
    // three.
    std::uint64_t pieces[] = {third, third, c.available - 2 * third};
    std::uint64_t at = 0;
    for (std::uint64_t piece : pieces) {
      if (piece == 0) continue;
      data.add({nullptr, bytes.data() + at, piece});
      at += piece;
    }
    std::vector<Destination> destinations(2);
    EXPECT_EQ(out.send(data, destinations, c.flags, c.available, c.budget, 1.0, 2.0), c.result);
    EXPECT_EQ(data.get_length(), c.left);
    // Only the final empty packet has a budget of 0, which tells it from the rows that return 0
    // because nothing was sent.
    bool sent = c.result > 0 || c.budget == 0;
    ASSERT_EQ(out.sent_lengths.size(), sent ? 1u : 0u);
    ASSERT_EQ(filter_calls.size(), sent ? 2u : 0u);
    if (sent) {
      EXPECT_EQ(out.sent_lengths[0], c.left);
      EXPECT_EQ(out.sent_flags[0], c.flags);
      std::string suffix = ":" + std::to_string(c.left) + ":" + std::to_string(static_cast<std::uint32_t>(c.flags));
      // Both filters see the length after the cut, not the bytes available.
      EXPECT_EQ(filter_calls[0], "mark1" + suffix);
      EXPECT_EQ(filter_calls[1], "mark2" + suffix);
    }
  }
}

TEST_F(OutputTest, FailedSendReportsMinusOne) {
  Torvex::XML::Element e("udp");
  e.add("packet")->set_attr("size", "188");
  FakeOutput out(e);
  out.succeed = false;
  std::vector<std::uint8_t> bytes(400);
  Torvex::Misc::SegmentBuffer data(4);
  data.add({nullptr, bytes.data(), bytes.size()});
  std::vector<Destination> destinations(1);
  // -1 keeps a failure apart from 0. The configured size of 188 replaces the default, so 188 of
  // the 400 bytes reached send_data before it failed.
  EXPECT_EQ(out.send(data, destinations, SendFlags::NONE, 400, 400, 0, 0), -1);
  EXPECT_EQ(out.sent_lengths.at(0), 188u);
}

}  // namespace
}  // namespace Halvern::Streamer
