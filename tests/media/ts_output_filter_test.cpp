#include "media/ts_output_filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/due_times.h"
#include "core/output.h"
#include "core/pacing_schedule.h"
#include "foundation/init/sequence.h"
#include "foundation/misc/segment_buffer.h"
#include "support/xml_text.h"

namespace Halvern::Streamer {
namespace {

// Marks byte 4 of every packet it is shown.
class MarkingFilter : public TSOutputFilter {
public:
  explicit MarkingFilter(Torvex::XML::Element& element, std::uint32_t span_ = 188) : TSOutputFilter(element, span_) {}
  int seen = 0;
  std::vector<double> times;  // when each packet was due

protected:
  void process_packet(std::uint8_t* packet, SendFlags, double now, double) override {
    packet[4] = 0xEE;
    ++seen;
    times.push_back(now);
  }
};

class TSOutputFilterTest : public ::testing::Test {
protected:
  std::unique_ptr<MarkingFilter> make(const std::string& settings, std::uint32_t span = 188) {
    element = TestSupport::parse_xml("<ts-test>" + settings + "</ts-test>");
    return std::make_unique<MarkingFilter>(*element, span);
  }

  // A unit of whole packets (sync byte first, the rest 0), cut into
  // segments of the given sizes.
  Torvex::Misc::SegmentBuffer& unit(std::vector<std::size_t> sizes, std::size_t length = 1316) {
    bytes.assign(length, 0);
    for (std::size_t at = 0; at < length; at += 188) bytes[at] = 0x47;
    data.reset();
    std::size_t at = 0;
    for (std::size_t size : sizes) {
      data.add({nullptr, bytes.data() + at, size});
      at += size;
    }
    return data;
  }

  std::vector<std::size_t> marked() const {
    std::vector<std::size_t> out;
    for (std::size_t at = 4; at < bytes.size(); at += 188)
      if (bytes[at] == 0xEE) out.push_back(at - 4);
    return out;
  }

  std::unique_ptr<Torvex::XML::Element> element;
  std::vector<std::uint8_t> bytes;
  Torvex::Misc::SegmentBuffer data;
  std::vector<Destination> none;
};

TEST_F(TSOutputFilterTest, ModeSettingsChooseWhenTheFilterWorks) {
  struct Case {
    const char* settings;
    bool normal;  // works with flags 0
    bool trick;   // works with flags 5
  } cases[] = {
      {"", false, false},
      {"<normal play='1'/>", false, false},  // only T, t, Y and y mean true
      {"<normal play='yes'/>", true, false},
      {"<normal play='true'/><trick mode='false'/>", true, false},
      {"<trick mode='Y'/>", false, true},
  };
  for (const auto& c : cases) {
    auto filter = make(c.settings);
    filter->filter(unit({1316}), none, SendFlags::NONE, 0, 0);
    EXPECT_EQ(filter->seen, c.normal ? 7 : 0) << c.settings;
    filter->seen = 0;
    filter->filter(unit({1316}), none, SendFlags::TRICK_PLAY | SendFlags::SHORT_ALLOWED, 0, 0);
    EXPECT_EQ(filter->seen, c.trick ? 7 : 0) << c.settings;
  }
}

TEST_F(TSOutputFilterTest, TheWalkStopsAtTheFirstPositionWithoutASyncByte) {
  auto filter = make("<normal play='t'/>");
  unit({1316});
  bytes[376] = 0;
  filter->filter(data, none, SendFlags::NONE, 0, 0);
  EXPECT_EQ(marked(), (std::vector<std::size_t>{0, 188}));

  // A short last piece is not a packet.
  unit({300}, 300);
  filter->filter(data, none, SendFlags::NONE, 0, 0);
  EXPECT_EQ(marked(), (std::vector<std::size_t>{0}));

  data.reset();
  filter->filter(data, none, SendFlags::END_OF_STREAM | SendFlags::SHORT_ALLOWED, 0, 0);
  EXPECT_EQ(data.get_length(), 0u);
}

TEST_F(TSOutputFilterTest, APacketAcrossSegmentsIsChangedThroughAScratchCopy) {
  auto filter = make("<normal play='t'/>");
  unit({1000, 316});
  filter->filter(data, none, SendFlags::NONE, 0, 0);
  // The packet at 940 straddles the cut at 1000; its byte 944 lies in the
  // first segment and is written back there.
  EXPECT_EQ(marked(), (std::vector<std::size_t>{0, 188, 376, 564, 752, 940, 1128}));

  // With a span of 6 bytes only the packet's head counts: the packet at 940
  // is worked on in place although the packet crosses the cut at 950.
  auto head = make("<normal play='t'/>", 6);
  unit({950, 366});
  head->filter(data, none, SendFlags::NONE, 0, 0);
  EXPECT_EQ(head->seen, 7);
  EXPECT_EQ(bytes[944], 0xEE);
}

// Each packet is due when its first byte is, the bytes of the unit taking
// the byte time one after the other, and from a change of rate inside the
// unit on, that rate's; without due times all count as due at once.
TEST_F(TSOutputFilterTest, EachPacketIsTimedByWhenItsBytesAreDue) {
  auto filter = make("<normal play='t'/>");
  DueTimes times(0.001);
  filter->set_due_times(&times);
  filter->filter(unit({1000, 316}), none, SendFlags::NONE, 5.0, 0);
  const std::vector<double> due = {5.0, 5.188, 5.376, 5.564, 5.752, 5.940, 6.128};
  ASSERT_EQ(filter->times.size(), due.size());
  for (std::size_t i = 0; i < due.size(); ++i) EXPECT_NEAR(filter->times[i], due[i], 1e-9) << i;

  // Halved from the middle of the second packet, doubled from the fifth.
  PacingSchedule schedule(4, [](int rate, double) { return rate; });
  for (const RateEntry e : {RateEntry{0, 8000, -1}, RateEntry{282, 16000, -1}, RateEntry{752, 4000, -1}})
    ASSERT_TRUE(schedule.entries().push(e));
  schedule.take_entries(5.0);
  const DueTimes changing(schedule, 0);
  filter->set_due_times(&changing);
  filter->times.clear();
  filter->filter(unit({1316}), none, SendFlags::NONE, 5.0, 0);
  const std::vector<double> changed = {5.0, 5.188, 5.329, 5.423, 5.517, 5.893, 6.269};
  ASSERT_EQ(filter->times.size(), changed.size());
  for (std::size_t i = 0; i < changed.size(); ++i) EXPECT_NEAR(filter->times[i], changed[i], 1e-9) << i;

  filter->times.clear();
  filter->set_due_times(nullptr);
  filter->filter(unit({1316}), none, SendFlags::NONE, 7.0, 0);
  EXPECT_EQ(filter->times, std::vector<double>(7, 7.0));
}

TEST_F(TSOutputFilterTest, AfterAWrappingFilterThereAreNoPacketsToFind) {
  Torvex::Init::Sequence::run();
  auto rtp_element = TestSupport::parse_xml("<rtp/>");
  std::unique_ptr<OutputFilter> rtp(Output::filter_registry.create("rtp", *rtp_element));
  auto filter = make("<normal play='t'/>");

  unit({1316});
  rtp->filter(data, none, SendFlags::NONE, 0, 0);
  filter->filter(data, none, SendFlags::NONE, 0, 0);
  EXPECT_EQ(filter->seen, 0);

  unit({1316});
  filter->filter(data, none, SendFlags::NONE, 0, 0);
  rtp->filter(data, none, SendFlags::NONE, 0, 0);
  EXPECT_EQ(filter->seen, 7);
  EXPECT_TRUE(filter->needs_whole_packets());
}

}  // namespace
}  // namespace Halvern::Streamer
