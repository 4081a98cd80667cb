#include "core/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <thread>

#include "core/group.h"
#include "core/output_filter.h"
#include "core/rate_profile.h"
#include "core/stream_notification.h"
#include "foundation/init/new_factory.h"
#include "foundation/log/message.h"
#include "foundation/log/stream.h"
#include "foundation/misc/segment_buffer.h"
#include "support/fake_io.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

using namespace Halvern::Streamer;
using TestSupport::fake_item;
using TestSupport::fake_playlist;
using TestSupport::FakeOutput;
using TestSupport::parse_xml;

// 188000 bytes a second: one second is 1000 transport-stream packets, so
// the fake input reaches every whole-second NPT exactly.
constexpr int STREAM_RATE = 1504000;
// A group whose stream thread never calls send: the tests drive it.
const char* const QUIET_GROUP = R"(<group><burst length="0"/><buffer size="65536" count="3"/></group>)";

StreamRequest request_at(double start = 0, double end = -1) {
  StreamRequest r;
  r.asset_id = "asset";
  r.output_id = "fake";
  r.start_npt = start;
  r.end_npt = end;
  return r;
}

Destination destination(const char* address, int port, int fd = -1) {
  Destination d;
  d.address = Torvex::Net::EndPoint(Torvex::Net::IPAddress(address), port);
  d.fd = fd;
  return d;
}

class StreamTest : public ::testing::Test {
protected:
  void build(const Playlist& playlist, const StreamRequest& request = request_at(),
             const std::string& group_xml = QUIET_GROUP, const std::string& output_xml = "<fake/>") {
    group_element = parse_xml(group_xml);
    group = std::make_unique<Group>(*group_element, services.config(), nullptr);
    output_element = parse_xml(output_xml);
    auto made = std::make_unique<FakeOutput>(*output_element);
    output = made.get();
    stream = std::make_unique<Stream>(services, 1, 0xabc, request, playlist, group.get(), std::move(made));
  }

  void start_playing(const Playlist& playlist, const StreamRequest& request = request_at()) {
    build(playlist, request);
    ASSERT_TRUE(stream->start());
    play(1);
    pass();
  }

  void TearDown() override {
    if (stream) stream->stop();
    stream.reset();
  }

  void play(double speed, double start = -1, double end = -1) { stream->play(speed, start, end); }

  // One main-loop pass.
  void pass() {
    Torvex::Log::StreamSet streams;
    stream->service(clock, streams);
  }

  // A pass made because the stream asked for one, as the stream manager's.
  Stream::Serviced serve(bool may_read = true) {
    Torvex::Log::StreamSet streams;
    stream->take_service_request();
    return stream->service(clock, streams, may_read);
  }

  // Sends like a stream thread: up to 16 calls at one time.
  int burst(double at) {
    int calls = 0;
    while (calls < 16) {
      ++calls;
      if (!stream->send(at)) break;
    }
    return calls;
  }

  // Main loop and stream thread taking turns every 10 ms.
  void run(double seconds) {
    for (int i = 0; i < static_cast<int>(seconds * 100); ++i) {
      pass();
      burst(now);
      now += 0.01;
      clock += Torvex::Time::Duration(0.01);
    }
  }

  // The send path takes the rate at its first call and starts the pacing
  // period at its second.
  void start_pacing() {
    stream->send(now);
    stream->send(now);
  }

  // A minute of one item at `rate` playing through `group_xml`'s group,
  // its pacing period begun at `now`.
  void start_paced(int rate, const std::string& group_xml) {
    build(fake_playlist({fake_item("a", 60, rate)}), request_at(), group_xml);
    ASSERT_TRUE(stream->start());
    play(1);
    pass();
    pass();
    start_pacing();
  }

  // Plays a long item with the test as its stream thread, cycle ends
  // included, through an output that holds back what it is given; after one
  // send in a new pacing period, the output holds a unit.
  void hold_a_unit() {
    start_playing(fake_playlist({fake_item("a", 10, STREAM_RATE)}));
    ASSERT_TRUE(group->remove_stream(stream.get()));
    pass();
    output->hold_back = true;
    start_pacing();
    now += 0.1;
    stream->send(now);
    ASSERT_TRUE(output->holding);
  }

  int logged(const std::string& text) { return TestSupport::count_logged(log, text); }

  // The events the stream applied, without the stream's name.
  std::vector<std::string> applied_events() {
    std::vector<std::string> out;
    for (const auto& m : log.lines()) {
      if (m.level != Torvex::Log::DETAIL) continue;
      const std::string& line = m.text;
      const auto cut = line.find(") ");
      if (line.size() > 6 && line.compare(line.size() - 6, 6, " event") == 0 && cut != std::string::npos)
        out.push_back(line.substr(cut + 2));
    }
    return out;
  }

  const TestSupport::FakeMedia::Opened& last_opened() { return services.media.opened.back(); }

  TestSupport::LogCapture log;
  TestSupport::FakeServices services;
  std::unique_ptr<Torvex::XML::Element> group_element;
  std::unique_ptr<Group> group;
  std::unique_ptr<Torvex::XML::Element> output_element;
  FakeOutput* output = nullptr;  // owned by the stream
  std::unique_ptr<Stream> stream;
  Torvex::Time::Stamp clock{static_cast<std::time_t>(1700000000)};
  double now = 100.0;
};

// ---- play and events ----

struct PlayCall {
  double speed, start, end;
};

struct PlayCase {
  const char* name;
  double origin;
  double request_end;
  std::vector<PlayCall> calls;
  std::vector<std::string> events;
  double start_back, end_back;  // written back by the last call
};

class PlayEvents : public StreamTest, public ::testing::WithParamInterface<PlayCase> {};

TEST_P(PlayEvents, PostEventsInOrderAndWriteBackWhatIsMeant) {
  const PlayCase& c = GetParam();
  build(fake_playlist({fake_item("a", 60, STREAM_RATE)}), request_at(c.origin, c.request_end));
  ASSERT_TRUE(stream->start());
  double start = 0, end = 0;
  for (const PlayCall& call : c.calls) {
    double speed = call.speed;
    start = call.start;
    end = call.end;
    stream->play(speed, start, end);
    pass();
  }
  EXPECT_EQ(applied_events(), c.events);
  EXPECT_DOUBLE_EQ(start, c.start_back);
  EXPECT_DOUBLE_EQ(end, c.end_back);
}

INSTANTIATE_TEST_SUITE_P(
    Stream, PlayEvents,
    ::testing::Values(PlayCase{"NewStreamAtSpeedOne", 0, -1, {{1, -1, -1}}, {"change speed to 1 event"}, 0, 60},
                      PlayCase{
                          "StartAndEndFromOrigin",
                          30,
                          -1,
                          {{1, 10, 15}},
                          {"alignment event", "seek to 40 event", "set end to 45 event", "change speed to 1 event"},
                          10,
                          15},
                      PlayCase{"RequestEndCapsLaterEnds",
                               0,
                               20,
                               {{1, -1, 30}, {1, -1, 10}},
                               {"set end to 20 event", "change speed to 1 event", "set end to 10 event"},
                               0,
                               10},
                      PlayCase{"SpeedOneFourEightOne",
                               0,
                               -1,
                               {{1, -1, -1}, {4, -1, -1}, {8, -1, -1}, {1, -1, -1}},
                               {"change speed to 1 event", "alignment event", "change speed to 4 event",
                                "change speed to 8 event", "alignment event", "change speed to 1 event"},
                               0,
                               60}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(StreamTest, PlayMovesStartingToPlayingAndNothingIsSentBeforeTheSpeedApplies) {
  build(fake_playlist({fake_item("a", 10, STREAM_RATE)}));
  ASSERT_TRUE(stream->start());
  EXPECT_EQ(stream->get_state_name(), "starting");
  play(1);
  EXPECT_EQ(stream->get_state_name(), "playing");
  EXPECT_EQ(stream->pending_events(), 1);
  start_pacing();
  EXPECT_FALSE(stream->send(now + 1));
  EXPECT_TRUE(output->packets.empty());
}

TEST_F(StreamTest, PositionIsInputNptMinusOriginPlusTimePlayed) {
  start_playing(fake_playlist({fake_item("a", 60, STREAM_RATE)}), request_at(30));
  play(1, 10, 15);
  pass();
  EXPECT_EQ(last_opened().seeks.back(), 40);
  EXPECT_DOUBLE_EQ(stream->get_position(), 10);
  pass();
  start_pacing();
  stream->send(now + 0.5);
  stream->send(now + 2.5);
  EXPECT_NEAR(stream->get_position(), 12, 1e-9);
  EXPECT_DOUBLE_EQ(stream->get_duration(), 45);
}

// ---- pacing and flags ----

class HalvedRate : public RateProfile {
public:
  explicit HalvedRate(Torvex::XML::Element& e) : RateProfile(e) {}
  int get_rate(int rate, double) override { return rate / 2; }
};

class DoubledRate : public RateProfile {
public:
  explicit DoubledRate(Torvex::XML::Element& e) : RateProfile(e) {}
  int get_rate(int rate, double) override { return rate * 2; }
};

// A stream's thread sends it at most a packet a pass and a burst of passes
// a cycle: a stream paced faster than that falls behind for good. It is
// named once, at its start, with its rate, the group's ceiling and the
// burst length that would carry it. Its rate is its fastest item's as the
// output's profiles make it.
TEST_F(StreamTest, AStreamFasterThanItsGroupSendsIsNamedAtItsStart) {
  static Torvex::Init::NewFactory<RateProfile, HalvedRate, Torvex::XML::Element&> halved;
  static Torvex::Init::NewFactory<RateProfile, DoubledRate, Torvex::XML::Element&> doubled;
  Output::rate_profile_registry.add("halved", &halved);
  Output::rate_profile_registry.add("doubled", &doubled);
  const std::string head = "Warning: Stream test#1 (abc) plays at ";
  struct Case {
    const char* what;
    const char* group;
    const char* output;
    const char* config;
    std::vector<int> rates;  // of its items
    std::string warning;     // after `head`; empty: none
  } cases[] = {
      {"the defaults, a stream beyond them",
       "<group/>",
       "<fake/>",
       "<sorvend/>",
       {10000000, 30000000},
       "30.0 Mbit/s, more than the 16.8 Mbit/s its group '' sends a stream (burst/@length 16 packets of 1316 bytes "
       "every sleep/@time 10000 us): it falls behind its rate unless the group's burst/@length is raised to 29 or "
       "more (43 lets it catch up at 1.5 times its rate after a late round)"},
      {"the defaults, a stream within them", "<group/>", "<fake/>", "<sorvend/>", {16000000}, ""},
      {"a longer burst", "<group id='fast'><burst length='48'/></group>", "<fake/>", "<sorvend/>", {30000000}, ""},
      {"a shorter sleep", "<group><sleep time='5000'/></group>", "<fake/>", "<sorvend/>", {30000000}, ""},
      {"smaller packets",
       "<group id='main'/>",
       "<fake><packet size='188'/></fake>",
       "<sorvend/>",
       {4000000},
       "4.0 Mbit/s, more than the 2.4 Mbit/s its group 'main' sends a stream (burst/@length 16 packets of 188 bytes "
       "every sleep/@time 10000 us): it falls behind its rate unless the group's burst/@length is raised to 27 or "
       "more (40 lets it catch up at 1.5 times its rate after a late round)"},
      {"a profile that halves the rate",
       "<group/>",
       "<fake><rate-profiles><halved/></rate-profiles></fake>",
       "<sorvend/>",
       {30000000},
       ""},
      {"a profile that doubles it",
       "<group/>",
       "<fake><rate-profiles><doubled/></rate-profiles></fake>",
       "<sorvend/>",
       {10000000},
       "20.0 Mbit/s, more than the 16.8 Mbit/s its group '' sends a stream (burst/@length 16 packets of 1316 bytes "
       "every sleep/@time 10000 us): it falls behind its rate unless the group's burst/@length is raised to 19 or "
       "more (29 lets it catch up at 1.5 times its rate after a late round)"},
      {"a real-time group at the default tick rate",
       "<group><threads realtime='yes'/></group>",
       "<fake/>",
       "<sorvend/>",
       {30000000},
       ""},
      {"a real-time group at 100 ticks a second",
       "<group><threads realtime='yes'/></group>",
       "<fake/>",
       "<sorvend><scheduler><rtc frequency='100'/></scheduler></sorvend>",
       {30000000},
       "30.0 Mbit/s, more than the 16.8 Mbit/s its group '' sends a stream (burst/@length 16 packets of 1316 bytes "
       "a tick of scheduler/rtc/@frequency 100 Hz): it falls behind its rate unless the group's burst/@length is "
       "raised to 29 or more (43 lets it catch up at 1.5 times its rate after a late round)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    services.set_config(c.config);
    log.clear();
    std::vector<PlaylistItem> items;
    for (const int rate : c.rates) items.push_back(fake_item("item" + std::to_string(items.size()), 10, rate));
    build(fake_playlist(items), request_at(), c.group, c.output);
    ASSERT_TRUE(stream->start());
    const std::vector<std::string> warnings = log.texts(Torvex::Log::ERROR, "Warning: ");
    EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{head + c.warning});
    stream->stop();
    stream.reset();
  }
}

TEST_F(StreamTest, BudgetIsRateTimesElapsedAndAPacketNeedsAWholeBudget) {
  start_playing(fake_playlist({fake_item("a", 10, 3760000)}));
  pass();
  start_pacing();
  // 3.76 Mbit/s over 10 ms is 4700 bytes: three packets of 1316, then the
  // 752 bytes left are less than a packet.
  EXPECT_EQ(burst(now + 0.01), 4);
  ASSERT_EQ(output->packets.size(), 3u);
  for (const auto& p : output->packets) {
    EXPECT_EQ(p.bytes, 1316u);
    EXPECT_EQ(p.flags, SendFlags::NONE);
  }
  EXPECT_EQ(output->packets[0].first, 0);
  EXPECT_EQ(output->packets[1].first, 1316 & 0xff);
  // A clock reading before the period began allows nothing.
  EXPECT_FALSE(stream->send(now - 1));
  EXPECT_EQ(output->packets.size(), 3u);
}

// A stream thread's clock starts at 0 and a cycle may send for that very
// time: a pacing period begun then is kept like any other.
TEST_F(StreamTest, APacingPeriodBegunAtTheClocksZeroIsKept) {
  for (const double origin : {0.0, 100.0}) {
    SCOPED_TRACE(origin);
    now = origin;
    start_paced(3760000, QUIET_GROUP);
    // 4700 bytes every 10 ms: three packets, then four (9400 by 20 ms).
    burst(now + 0.01);
    EXPECT_EQ(output->packets.size(), 3u);
    burst(now + 0.02);
    EXPECT_EQ(output->packets.size(), 7u);
    stream->stop();
  }
}

TEST_F(StreamTest, TrickPlaySendsWithTrickAndShortFlagsAndReportsTheTrickPosition) {
  start_playing(fake_playlist({fake_item("a", 10, STREAM_RATE)}));
  play(2);
  pass();
  EXPECT_EQ(last_opened().tricks, std::vector<int>{2});
  pass();
  start_pacing();
  burst(now + 0.1);
  ASSERT_FALSE(output->packets.empty());
  EXPECT_EQ(output->packets.back().flags, SendFlags::TRICK_PLAY | SendFlags::SHORT_ALLOWED);
  EXPECT_GE(stream->get_position(), 0);
}

// A seek in trick play moves the position to the place sought at once, not
// when the first frame from there goes out.
TEST_F(StreamTest, ASeekInTrickPlayMovesThePositionAtOnce) {
  start_playing(fake_playlist({fake_item("a", 60, STREAM_RATE)}));
  play(4);
  run(1);
  ASSERT_GT(stream->get_position(), 0.5);
  play(4, 30);
  // The seek waits for the run-out, then a pass applies it and reads.
  for (int i = 0; i < 100 && last_opened().seeks.back() != 30; ++i) {
    burst(now);
    now += 0.01;
    clock += Torvex::Time::Duration(0.01);
    pass();
  }
  ASSERT_EQ(last_opened().seeks.back(), 30);
  EXPECT_DOUBLE_EQ(stream->get_position(), 30);
}

// A trick speed the stream cannot take (its input has no index, or the
// speed is under one second a second) leaves it at the speed it had: it
// plays on as before, its position goes on, and the return to speed 1 does
// not seek back to where the trick play would have begun.
TEST_F(StreamTest, ATrickSpeedThatIsNotTakenLeavesTheStreamAsItWas) {
  const struct {
    const char* what;
    double speed;
    bool refused_by_input;
    const char* logged;
  } cases[] = {
      {"no index", 2, true, "(abc) failed to switch to trick mode"},
      {"slower than normal play", 0.5, false,
       "(abc) failed to switch to trick mode: speed 0.5 is less than one second a second"},
      {"slowly backwards", -0.5, false,
       "(abc) failed to switch to trick mode: speed -0.5 is less than one second a second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    services.media.refuses_trick = c.refused_by_input;
    start_playing(fake_playlist({fake_item("a", 10, STREAM_RATE)}));
    run(1);
    const double before = stream->get_position();
    ASSERT_GT(before, 0.5);
    double speed = c.speed;
    double start = -1;
    double end = -1;
    stream->play(speed, start, end);
    EXPECT_EQ(speed, 1.0) << "the speed answered";
    run(1);
    EXPECT_EQ(logged(c.logged), 1);
    EXPECT_EQ(stream->get_speed(), 1.0);
    EXPECT_EQ(output->packets.back().flags, SendFlags::NONE);
    EXPECT_GT(stream->get_position(), before + 0.5);
    play(1);
    run(0.5);
    EXPECT_GT(stream->get_position(), before + 1);
    stream->stop();
  }
}

// What a play answers is the speed the stream plays at: trick play in whole
// multiples, and a speed it cannot take as its first play (or after a
// pause) gives normal play, which sends.
TEST_F(StreamTest, APlayAnswersTheSpeedItPlaysAtAndAlwaysPlays) {
  const struct {
    const char* what;
    bool paused_first;
    double asked;
    bool refuses_trick;
    double taken;
    double start;  // -1: where it stands
  } cases[] = {
      {"a whole multiple", false, 4, false, 4, -1},
      {"a fraction of one", false, 2.5, false, 2, -1},
      {"backwards", false, -3.7, false, -3, 5},
      {"between one and two", false, 1.5, false, 1, -1},
      {"slower than normal play", false, 0.5, false, 1, -1},
      {"without an index", false, 4, true, 1, -1},
      {"slower than normal play, after a pause", true, 0.5, false, 1, -1},
      {"without an index, after a pause", true, -2, true, 1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    services.media.refuses_trick = c.refuses_trick;
    build(fake_playlist({fake_item("a", 10, STREAM_RATE)}));
    ASSERT_TRUE(stream->start());
    if (c.paused_first) {
      play(1);
      run(0.5);
      play(0);
      run(0.2);
    }
    const std::size_t before = output->packets.size();
    double speed = c.asked;
    double start = c.start;
    double end = -1;
    stream->play(speed, start, end);
    EXPECT_EQ(speed, c.taken);
    run(0.5);
    EXPECT_EQ(stream->get_speed(), c.taken);
    EXPECT_GT(output->packets.size(), before) << "nothing sent";
    stream->stop();
  }
}

// The end a play answers, and the duration, is where the stream stops: the
// earlier of the end asked for and where the data, or the last item's own
// end inside them, run out (an item's duration counts such an end as none).
TEST_F(StreamTest, APlayAnswersTheEndWhereTheStreamStops) {
  PlaylistItem ends_at_4 = fake_item("a", 10, STREAM_RATE);
  ends_at_4.end = 4;
  PlaylistItem starts_at_2 = ends_at_4;
  starts_at_2.start = 2;
  const struct {
    const char* what;
    Playlist playlist;
    double asked_end;
    double answered_end;
  } cases[] = {
      {"no end asked", fake_playlist({ends_at_4}), -1, 4},
      {"an end past the item's", fake_playlist({ends_at_4}), 8, 4},
      {"an end before it", fake_playlist({ends_at_4}), 3, 3},
      {"an end past the data", fake_playlist({fake_item("a", 10, STREAM_RATE)}), 30, 10},
      {"an item start", fake_playlist({starts_at_2}), -1, 2},
      {"the item's end in the first of two", fake_playlist({ends_at_4, fake_item("b", 5, STREAM_RATE)}), -1, 15},
      {"the item's end in the last of two", fake_playlist({fake_item("b", 5, STREAM_RATE), ends_at_4}), 30, 9},
      {"a loop", fake_playlist({ends_at_4}, true), 30, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    build(c.playlist);
    ASSERT_TRUE(stream->start());
    double speed = 1;
    double start = 1;
    double end = c.asked_end;
    stream->play(speed, start, end);
    EXPECT_DOUBLE_EQ(end, c.answered_end);
    EXPECT_DOUBLE_EQ(stream->get_duration(), c.answered_end);
    stream->stop();
  }
}

PlayRequest checked_play(double speed, double start = -1, double end = -1) {
  return PlayRequest{speed, start, end, true};
}

// A checked play that would send nothing asked for is refused before
// anything moves: nothing is posted and the stream stays as it was, not yet
// played or playing on where it was; the next play that can be made plays.
TEST_F(StreamTest, ARefusedPlayLeavesTheStreamAsItWas) {
  build(fake_playlist({fake_item("a", 10, STREAM_RATE)}));
  ASSERT_TRUE(stream->start());
  const PlayRequest refused[] = {checked_play(1, 30, 20), checked_play(1, 5, 5), checked_play(1, 10),
                                 checked_play(1, 12), checked_play(-2, 5, 8)};
  for (const PlayRequest& request : refused) {
    SCOPED_TRACE(request.start);
    EXPECT_EQ(stream->play(request).outcome, PlayAnswer::Outcome::REFUSED);
    EXPECT_EQ(stream->get_state_name(), "starting");
    EXPECT_EQ(stream->pending_events(), 0);
  }
  // Nothing before the start to rewind.
  EXPECT_EQ(stream->play(checked_play(-2)).outcome, PlayAnswer::Outcome::REFUSED);
  PlayAnswer answer = stream->play(checked_play(1, 2));
  EXPECT_EQ(answer.outcome, PlayAnswer::Outcome::PLAYS);
  EXPECT_DOUBLE_EQ(answer.start, 2);
  EXPECT_DOUBLE_EQ(answer.end, 10);
  run(1);
  const double position = stream->get_position();
  EXPECT_NEAR(position, 3, 0.05);
  for (const PlayRequest& request : refused) EXPECT_EQ(stream->play(request).outcome, PlayAnswer::Outcome::REFUSED);
  EXPECT_EQ(stream->pending_events(), 0);
  EXPECT_EQ(stream->get_speed(), 1.0);
  // The plans looked at inputs of their own: the stream's is still the one
  // it started with.
  EXPECT_FALSE(services.media.closed(0));
  run(0.5);
  EXPECT_NEAR(stream->get_position(), position + 0.5, 0.05);
}

// Why a trick speed is not taken is logged for the play that is carried out,
// once, and never for one that is refused.
TEST_F(StreamTest, ATrickSpeedNotTakenIsLoggedOnlyForAPlayCarriedOut) {
  services.media.refuses_trick = true;
  build(fake_playlist({fake_item("a", 10, STREAM_RATE)}));
  ASSERT_TRUE(stream->start());
  EXPECT_EQ(stream->play(checked_play(2, 5, 5)).outcome, PlayAnswer::Outcome::REFUSED);
  EXPECT_EQ(logged("failed to switch to trick mode"), 0);
  EXPECT_EQ(stream->play(checked_play(2, 5)).outcome, PlayAnswer::Outcome::PLAYS);
  EXPECT_EQ(logged("failed to switch to trick mode: asset a has no index that lists access points"), 1);
}

// A looping playlist has no end to start past: a far start plays from the
// pass that holds it, and the stream's NPT goes on from there.
TEST_F(StreamTest, AFarStartInALoopPlaysFromThePassThatHoldsIt) {
  start_playing(fake_playlist({fake_item("a", 2, STREAM_RATE), fake_item("b", 3, STREAM_RATE)}, true));
  const PlayAnswer answer = stream->play(checked_play(1, 23));
  EXPECT_EQ(answer.outcome, PlayAnswer::Outcome::PLAYS);
  EXPECT_DOUBLE_EQ(answer.start, 23);
  EXPECT_EQ(answer.end, -1);
  pass();
  EXPECT_EQ(last_opened().item_id, "b");
  EXPECT_EQ(last_opened().seeks, std::vector<double>{1});
  run(0.5);
  EXPECT_NEAR(stream->get_position(), 23.5, 0.05);
}

// A play made before the main thread has carried out the one before plans
// from where that one's seek goes.
TEST_F(StreamTest, APlayPlansFromASeekPostedAndNotYetMade) {
  start_playing(fake_playlist({fake_item("a", 10, STREAM_RATE)}));
  stream->play(checked_play(1, 4));
  const PlayAnswer pause = stream->play(checked_play(0));
  EXPECT_DOUBLE_EQ(pause.start, 4);
  pass();
  EXPECT_DOUBLE_EQ(stream->play(checked_play(0)).start, 4);
}

TEST_F(StreamTest, ATrickSpeedBeyondAnyIntGivesTheLargestMultiple) {
  // A client's Scale may be any double.
  start_playing(fake_playlist({fake_item("a", 10, STREAM_RATE)}));
  play(1e300);
  pass();
  play(-1e300);
  pass();
  EXPECT_EQ(last_opened().tricks, (std::vector<int>{INT_MAX, INT_MIN}));
}

TEST_F(StreamTest, RunOutOutOfTrickPlayKeepsTheFlagsABitSet) {
  services.media.alignable = true;
  start_playing(fake_playlist({fake_item("a", 10, STREAM_RATE)}));
  play(2);
  run(0.1);
  play(1);
  pass();
  ASSERT_EQ(stream->get_state_name(), "runout");
  EXPECT_EQ(logged(" - removing all but current buffer"), 1);
  const size_t before = output->packets.size();
  burst(now + 1);
  ASSERT_GT(output->packets.size(), before);
  EXPECT_EQ(output->packets.back().flags, SendFlags::TRICK_PLAY | SendFlags::SHORT_ALLOWED);
}

class FinishingTest : public StreamTest, public ::testing::WithParamInterface<bool> {
protected:
  // The end unit on or off, as the parameter says; whether it is on.
  bool with_end_unit() {
    services.set_config(std::string("<sorvend><streams><empty packet=\"") + (GetParam() ? "yes" : "no") +
                        "\"/></streams></sorvend>");
    return GetParam();
  }
};

TEST_P(FinishingTest, PlaysOutFromBuffersThenEndsOnce) {
  const bool empty_packet = with_end_unit();
  start_playing(fake_playlist({fake_item("a", 0.05, STREAM_RATE)}));
  run(0.3);
  EXPECT_EQ(logged("finishing - playing out from buffers"), 1);
  EXPECT_EQ(stream->get_state_name(), "notified");
  EXPECT_EQ(output->total, 9400u);
  // While finishing, short packets are allowed.
  EXPECT_TRUE(has(output->packets[output->packets.size() - (empty_packet ? 2 : 1)].flags, SendFlags::SHORT_ALLOWED));
  const TestSupport::Packet& last = output->packets.back();
  if (empty_packet) {
    EXPECT_EQ(last.bytes, 0u);
    EXPECT_EQ(last.flags, SendFlags::END_OF_STREAM | SendFlags::SHORT_ALLOWED);
  } else {
    EXPECT_NE(last.bytes, 0u);
  }
  EXPECT_EQ(services.notification_types(), std::vector<StreamNotification::Type>{StreamNotification::ENDED});
  stream->stop();
  EXPECT_EQ(services.notification_types(), std::vector<StreamNotification::Type>{StreamNotification::ENDED});
}

// Whoever learns that a stream finished (its controller, from the main
// thread) may write on its connection next: what the output held back of
// the stream has gone out by then, with the final empty unit or without.
TEST_P(FinishingTest, WhatTheOutputHeldBackGoesOutBeforeTheStreamCountsAsFinished) {
  with_end_unit();
  start_playing(fake_playlist({fake_item("a", 0.05, STREAM_RATE)}));
  // The test is the stream thread now, cycle ends included.
  ASSERT_TRUE(group->remove_stream(stream.get()));
  output->hold_back = true;
  bool finished = false;
  for (int i = 0; i < 30 && !finished; ++i) {
    pass();
    burst(now);
    finished = stream->get_state_name() == "finished";
    EXPECT_FALSE(finished && output->holding);
    stream->end_cycle(nullptr);
    stream->finish_cycle();
    now += 0.01;
    clock += Torvex::Time::Duration(0.01);
  }
  EXPECT_TRUE(finished);
  EXPECT_EQ(output->total, 9400u);
}

// Played again to an end at or before where it stands (an HLS segment whose
// ends lie on one access point), a stream sends nothing more and finishes
// at once: that finishing too ends with its end unit, which its client
// waits for as for any other.
TEST_P(FinishingTest, EachFinishingEndsWithItsEndUnitAlsoOneThatSendsNothing) {
  const bool empty_packet = with_end_unit();
  start_playing(fake_playlist({fake_item("a", 0.05, STREAM_RATE)}));
  run(0.3);
  ASSERT_EQ(stream->get_state_name(), "notified");
  for (const double end : {0.05, 0.03}) {
    SCOPED_TRACE(end);
    play(1, -1, end);
    run(0.3);
    EXPECT_EQ(stream->get_state_name(), "notified");
  }
  EXPECT_EQ(output->total, 9400u);
  int end_units = 0;
  for (const TestSupport::Packet& packet : output->packets)
    if (has(packet.flags, SendFlags::END_OF_STREAM)) ++end_units;
  EXPECT_EQ(end_units, empty_packet ? 3 : 0);
  EXPECT_EQ(services.notification_types(), std::vector<StreamNotification::Type>(3, StreamNotification::ENDED));
}

INSTANTIATE_TEST_SUITE_P(Stream, FinishingTest, ::testing::Bool());

// The end a stream reached is the end of its data only where its input
// stopped at the end of the file or at the item's own end. An end the
// input placed short of the one asked for, inside the data (an index with
// no access point after it places it on the timing point before), is not:
// the data go on from there.
TEST_F(StreamTest, RanOutTellsTheEndOfTheDataFromAnEndPlacedInsideThem) {
  PlaylistItem own_end = fake_item("a", 0.2, STREAM_RATE);
  own_end.end = 0.1;
  const struct {
    const char* what;
    PlaylistItem item;
    double end;    // asked for; -1 none
    double moved;  // by the input
    bool ran_out;
  } cases[] = {
      {"placed as asked", fake_item("a", 0.2, STREAM_RATE), 0.1, 0, false},
      {"placed earlier", fake_item("a", 0.2, STREAM_RATE), 0.1, -0.06, false},
      {"placed later, on the end of the file", fake_item("a", 0.2, STREAM_RATE), 0.15, 0.1, true},
      {"past the item's own end", own_end, 0.15, 0, true},
      {"none", fake_item("a", 0.2, STREAM_RATE), -1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    services.media.end_moved = c.moved;
    build(fake_playlist({c.item}));
    ASSERT_TRUE(stream->start());
    play(1, -1, c.end);
    run(0.5);
    EXPECT_EQ(stream->get_state_name(), "notified");
    EXPECT_EQ(stream->ran_out(), c.ran_out);
    stream->stop();
  }
}

// A buffer's segments may include empty ones; the data after them is still
// sent once, in order.
TEST_F(StreamTest, EmptySegmentsInABufferDoNotRepeatItsData) {
  services.media.chunk = 1880;
  services.media.empty_segments = true;
  start_playing(fake_playlist({fake_item("a", 0.05, STREAM_RATE)}));
  run(0.3);
  EXPECT_EQ(stream->get_state_name(), "notified");
  EXPECT_EQ(output->total, 9400u);
  for (size_t i = 1; i < output->packets.size(); ++i) {
    if (output->packets[i].bytes == 0) continue;
    EXPECT_EQ(output->packets[i].first, static_cast<int>((i * 1316) & 0xff)) << i;
  }
}

TEST_F(StreamTest, NotifiedStreamRestartsOnSeek) {
  start_playing(fake_playlist({fake_item("a", 0.05, STREAM_RATE)}));
  run(0.3);
  ASSERT_EQ(stream->get_state_name(), "notified");
  play(1, 0, -1);
  pass();
  EXPECT_EQ(logged("restarting play after seek"), 1);
  // The short file is read again to its end within the pass.
  EXPECT_EQ(stream->get_state_name(), "finishing");
}

// A client that steers a stream while it plays out the last of its data (a
// short file read whole) is obeyed at once: a pause holds the play-out, a
// seek plays from there, and no end is reported for data it moved away from.
struct PlayOutCase {
  const char* name;
  std::vector<PlayCall> calls;
  double seek;  // the NPT sought, -1 for none
  bool paused;  // left paused by the calls
};

class SteeringThePlayOut : public StreamTest, public ::testing::WithParamInterface<PlayOutCase> {};

TEST_P(SteeringThePlayOut, IsAppliedAtOnce) {
  const PlayOutCase& c = GetParam();
  // 56400 bytes: read whole by the first pass, which meets its end too.
  start_playing(fake_playlist({fake_item("a", 0.3, STREAM_RATE)}));
  run(0.05);
  ASSERT_EQ(stream->get_state_name(), "finishing");
  const uint64_t before = output->total;
  ASSERT_GT(before, 0u);
  ASSERT_LT(before, 56400u);
  for (const PlayCall& call : c.calls) {
    play(call.speed, call.start, call.end);
    pass();
  }
  EXPECT_EQ(stream->pending_events(), 0);
  if (c.seek >= 0) {
    ASSERT_FALSE(last_opened().seeks.empty());
    EXPECT_EQ(last_opened().seeks.back(), c.seek);
    // Playing again, the rest read to its end within the pass.
    EXPECT_EQ(stream->get_state_name(), "finishing");
    EXPECT_EQ(logged("restarting play after seek"), 1);
  }
  run(1.0);
  if (c.paused) {
    EXPECT_EQ(output->total, before);
    EXPECT_EQ(stream->get_state_name(), "finishing");
    EXPECT_TRUE(services.notification_types().empty());
    return;
  }
  // The rest of the file from where play went on, then one end.
  const uint64_t rest = c.seek >= 0 ? 56400 - static_cast<uint64_t>(c.seek * STREAM_RATE / 8) : 56400 - before;
  EXPECT_EQ(output->total - before, rest);
  EXPECT_EQ(stream->get_state_name(), "notified");
  EXPECT_EQ(services.notification_types(), std::vector<StreamNotification::Type>{StreamNotification::ENDED});
}

INSTANTIATE_TEST_SUITE_P(Stream, SteeringThePlayOut,
                         ::testing::Values(PlayOutCase{"PauseThenRange", {{0, -1, -1}, {1, 0.1, -1}}, 0.1, false},
                                           PlayOutCase{"Range", {{1, 0.1, -1}}, 0.1, false},
                                           PlayOutCase{"Pause", {{0, -1, -1}}, -1, true},
                                           PlayOutCase{"PauseThenResume", {{0, -1, -1}, {1, -1, -1}}, -1, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

class FailedSend : public StreamTest, public ::testing::WithParamInterface<bool> {};

// A send that fails, at once or when what the output held back goes out at
// the end of the cycle, fails the stream, reported once.
TEST_P(FailedSend, IsReportedOnceAsFailed) {
  int asked = 0;
  if (GetParam()) {
    hold_a_unit();
    output->fail_flush = true;
    EXPECT_EQ(stream->get_state_name(), "playing");
    stream->take_service_request();
    asked = services.service_requests;
    stream->end_cycle(nullptr);
    stream->finish_cycle();
  } else {
    start_playing(fake_playlist({fake_item("a", 10, STREAM_RATE)}));
    serve();
    output->fail = true;
    start_pacing();
    asked = services.service_requests;
    stream->send(now + 0.1);
  }
  EXPECT_EQ(stream->get_state_name(), "failed");
  EXPECT_EQ(services.service_requests, asked + 1);  // the failure is to be reported
  pass();
  pass();
  EXPECT_EQ(stream->get_state_name(), "notified");
  stream->stop();
  EXPECT_EQ(services.notification_types(), std::vector<StreamNotification::Type>{StreamNotification::FAILED});
}

INSTANTIATE_TEST_SUITE_P(Stream, FailedSend, ::testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "HeldBack" : "AtOnce"; });

// Units an output holds back point into the read buffers, which a seek
// empties: its hold waits until the stream thread has flushed the output,
// at the end of the cycle or in a send that meets the hold.
TEST_F(StreamTest, ASeekWaitsUntilTheOutputHasSentWhatItHeldBack) {
  hold_a_unit();
  stream->end_cycle(nullptr);
  EXPECT_FALSE(output->holding);
  play(1, 5, -1);
  pass();  // nothing held back: no wait
  EXPECT_DOUBLE_EQ(stream->get_position(), 5);

  start_pacing();
  now += 0.1;
  stream->send(now);
  ASSERT_TRUE(output->holding);
  std::atomic<bool> seeked{false};
  bool seeked_at_flush = true;
  output->on_flush = [&] { seeked_at_flush = seeked.load(); };
  play(1, 2, -1);
  std::thread main_loop([&] {
    pass();
    seeked = true;
  });
  const bool flushed = TestSupport::wait_until(
      [&] {
        stream->send(now);
        return !output->holding;
      },
      20);
  main_loop.join();
  EXPECT_TRUE(flushed);
  EXPECT_FALSE(seeked_at_flush);
  EXPECT_DOUBLE_EQ(stream->get_position(), 2);
}

// Units the output queued on its stream thread's ring at the end of a cycle
// still point into the buffers: a seek's hold waits until the ring's
// results are in and the stream thread has finished the cycle.
TEST_F(StreamTest, ASeekWaitsForTheResultsOfWhatTheOutputQueuedOnTheRing) {
  hold_a_unit();
  output->queue_at_flush = true;
  stream->end_cycle(nullptr);
  ASSERT_TRUE(output->queued);
  std::atomic<bool> seeked{false};
  bool seeked_before_results = true;
  output->on_flush = [&] { seeked_before_results = seeked.load(); };
  play(1, 2, -1);
  std::thread main_loop([&] {
    pass();
    seeked = true;
  });
  // A hold that did not wait would end here; one that waits cannot.
  EXPECT_FALSE(TestSupport::wait_until([&] { return seeked.load(); }, 0.2));
  output->results_in();
  EXPECT_FALSE(TestSupport::wait_until([&] { return seeked.load(); }, 0.1));
  stream->finish_cycle();
  EXPECT_TRUE(TestSupport::wait_until([&] { return seeked.load(); }, 20));
  main_loop.join();
  EXPECT_FALSE(seeked_before_results);
  EXPECT_DOUBLE_EQ(stream->get_position(), 2);
}

TEST_F(StreamTest, SeekWaitsForTheRunOutAtTheNextAccessPoint) {
  services.media.alignable = true;
  services.media.access_every = 18800;
  services.media.chunk = 16384;
  start_playing(fake_playlist({fake_item("a", 10, STREAM_RATE)}));
  run(0.2);
  const uint64_t before = output->total;
  play(1, 5, -1);
  pass();
  EXPECT_EQ(stream->get_state_name(), "runout");
  EXPECT_EQ(logged(" - truncating to "), 1);
  EXPECT_EQ(stream->pending_events(), 1);  // the seek
  // The run-out sends up to the access point with short packets allowed.
  for (int i = 0; i < 5; ++i) burst(now + 1 + i * 0.01);
  EXPECT_GT(output->total, before);
  EXPECT_EQ(output->total % 18800, 0u);
  EXPECT_EQ(output->packets.back().flags, SendFlags::SHORT_ALLOWED);
  EXPECT_EQ(stream->get_state_name(), "playing");
  pass();
  EXPECT_EQ(stream->pending_events(), 0);
  EXPECT_DOUBLE_EQ(stream->get_position(), 5);
}

TEST_F(StreamTest, LagWarningsAreSpacedAndFollowTheDecayingLevel) {
  start_paced(8000000, R"(<group><burst length="0"/><lag><warning min="10000" interval="10"/></lag></group>)");
  // One packet where 51316 bytes were allowed: 50000 behind.
  stream->send(now + 0.0513165);
  pass();
  EXPECT_EQ(logged("lagging by 50000 bytes"), 1);
  stream->send(now + 0.2);  // a larger shortfall, within the interval
  pass();
  EXPECT_EQ(logged("lagging by"), 1);
  clock += Torvex::Time::Duration(10);
  pass();
  EXPECT_EQ(logged("lagging by"), 2);
}

// After a warning of 50000 bytes the level falls by a ten-thousandth for
// every 10 ms of the main loop's clock, never below the minimum, however
// many passes that time took: a later shortfall is warned of only above it.
struct LagDecayCase {
  const char* name;
  double seconds;    // passed on the main loop's clock after the warning
  int passes;        // in which it passed
  double shortfall;  // then, in bytes (give or take a packet)
  bool warned;
};

class LagDecay : public StreamTest, public ::testing::WithParamInterface<LagDecayCase> {};

TEST_P(LagDecay, TheLevelFallsWithTheTimeThatPassed) {
  const LagDecayCase& c = GetParam();
  start_paced(8000000, R"(<group><burst length="0"/><lag><warning min="10000" interval="5"/></lag></group>)");
  // One packet where 51316 bytes were allowed: 50000 behind, caught up at
  // once, and warned of.
  now += 0.0513165;
  while (stream->send(now)) {
  }
  pass();
  ASSERT_EQ(logged("lagging by 50000 bytes"), 1);
  for (int i = 0; i < c.passes; ++i) {
    clock += Torvex::Time::Duration(c.seconds / c.passes);
    pass();
  }
  // At a million bytes a second: a packet sent where `shortfall` more were
  // due.
  stream->send(now + (c.shortfall + 1316) / 1e6);
  pass();
  EXPECT_EQ(logged("lagging by"), c.warned ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(Stream, LagDecay,
                         ::testing::Values(
                             // 50000 x 0.9999^1000 = 45242, in one pass or in a thousand.
                             LagDecayCase{"TenSecondsInOnePassAbove", 10, 1, 47500, true},
                             LagDecayCase{"TenSecondsInOnePassBelow", 10, 1, 43000, false},
                             LagDecayCase{"TenSecondsInAThousandPassesAbove", 10, 1000, 47500, true},
                             LagDecayCase{"TenSecondsInAThousandPassesBelow", 10, 1000, 43000, false},
                             // 50000 x 0.9999^6000 = 27441, a pass a second.
                             LagDecayCase{"AMinuteOfPassesASecondAbove", 60, 60, 30000, true},
                             LagDecayCase{"AMinuteOfPassesASecondBelow", 60, 60, 25000, false},
                             // Decayed far below the minimum of 10000: the minimum holds.
                             LagDecayCase{"LongAfterAboveTheMinimum", 1000, 1, 11700, true},
                             LagDecayCase{"LongAfterBelowTheMinimum", 1000, 1, 8300, false}),
                         [](const auto& which) { return std::string(which.param.name); });

TEST_F(StreamTest, ShortfallBeyondTheRecoveryMaximumDropsTheBacklog) {
  services.set_config(R"(<sorvend><lag><recovery max="10000"/></lag></sorvend>)");
  start_paced(8000000, R"(<group><burst length="0"/><buffer size="262144"/></group>)");
  stream->send(now + 0.0513165);  // 50000 bytes behind
  pass();
  EXPECT_EQ(logged("unrecoverable lag of 50000 bytes - rate pacing reset"), 1);
  // A new period started with that send: 10 ms later 10000 bytes are
  // allowed (seven packets), not the 50000 behind as well.
  burst(now + 0.0613165);
  EXPECT_EQ(output->packets.size(), 8u);
}

// A stream whose thread stalled makes the stall good in the cycles right
// after it: each cycle sends what is due, up to the thread's burst (16
// packets here), and never more; once caught up it has sent exactly what
// its rate allows, nothing lost. A thread whose cycles come so far apart
// that more than a burst falls due in each never catches up.
struct CatchUpCase {
  const char* name;
  int rate;
  double stall;  // seconds without a cycle
  double gap;    // seconds between the cycles after it
  bool catches_up;
};

class CatchingUp : public StreamTest, public ::testing::WithParamInterface<CatchUpCase> {};

TEST_P(CatchingUp, ByWhatIsDueUpToABurstAndEndsAtItsRate) {
  const CatchUpCase& c = GetParam();
  start_paced(c.rate, R"(<group><burst length="0"/><buffer size="262144"/></group>)");
  const double origin = now;
  const uint64_t packet = 1316;
  const uint64_t burst_bytes = 16 * packet;
  const auto due = [&] { return static_cast<uint64_t>((now - origin) * c.rate * 0.125); };
  now += c.stall;
  for (int cycle = 0; cycle < 400; ++cycle) {
    SCOPED_TRACE(cycle);
    now += c.gap;
    clock += Torvex::Time::Duration(c.gap);
    pass();
    const uint64_t behind = due() - output->total;
    const uint64_t before = output->total;
    burst(now);
    const uint64_t sent = output->total - before;
    EXPECT_LE(sent, std::min(behind, burst_bytes));
    EXPECT_GT(sent + packet, std::min(behind, burst_bytes));
    ASSERT_LE(output->total, due());
  }
  if (c.catches_up)
    EXPECT_LT(due() - output->total, packet);
  else
    EXPECT_GT(due() - output->total, 100 * packet);
}

INSTANTIATE_TEST_SUITE_P(Stream, CatchingUp,
                         ::testing::Values(CatchUpCase{"OnTimeCyclesAfterAStall", 4000000, 0.1, 0.01, true},
                                           CatchUpCase{"TwoMillisecondTicksAfterAStall", 4000000, 0.1, 0.002, true},
                                           // The whole stall is less than a burst.
                                           CatchUpCase{"ALowRateAfterAStall", 400000, 0.2, 0.01, true},
                                           // Cycles 50 ms apart: 19 packets fall due in each.
                                           CatchUpCase{"AThreadTooSlowToCatchUp", 4000000, 0.1, 0.05, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- playlist navigation ----

TEST_F(StreamTest, SeekInsideTheCurrentItemOnlySeeksItsInput) {
  start_playing(fake_playlist({fake_item("a", 10, STREAM_RATE), fake_item("b", 10, STREAM_RATE)}));
  play(1, 5, -1);
  pass();
  ASSERT_EQ(services.media.opened.size(), 1u);
  EXPECT_EQ(last_opened().seeks, std::vector<double>{5});
  EXPECT_DOUBLE_EQ(stream->get_position(), 5);
}

struct SeekCase {
  const char* name;
  double npt;
  const char* item;  // the item opened for it
  double in_file;    // the in-file NPT asked of its input
  double position;   // reported afterwards
};

class SeekAcrossItems : public StreamTest, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(SeekAcrossItems, LandsInTheItemThatHoldsTheNpt) {
  const SeekCase& c = GetParam();
  PlaylistItem late = fake_item("c", 20, STREAM_RATE);
  late.start = 10;  // plays the second half of its file
  start_playing(fake_playlist({fake_item("a", 10, STREAM_RATE), fake_item("b", 10, STREAM_RATE), late}));
  play(1, c.npt, -1);
  pass();
  EXPECT_EQ(last_opened().item_id, c.item);
  ASSERT_FALSE(last_opened().seeks.empty());
  EXPECT_DOUBLE_EQ(last_opened().seeks.back(), c.in_file);
  EXPECT_DOUBLE_EQ(stream->get_position(), c.position);
}

INSTANTIATE_TEST_SUITE_P(Stream, SeekAcrossItems,
                         ::testing::Values(SeekCase{"ItemEndIsTheNextItemsStart", 10, "b", 0, 10},
                                           // The item's playlist start plus the in-file NPT reached.
                                           SeekCase{"ItemWithAStartOffset", 25, "c", 15, 35},
                                           SeekCase{"BeyondTheEndLandsInTheLastItem", 45, "c", 35, 40}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(StreamTest, RewindThroughTheFirstItemHoldsWithoutLoop) {
  start_playing(fake_playlist({fake_item("a", 0.2, STREAM_RATE), fake_item("b", 0.2, STREAM_RATE)}));
  run(0.1);
  play(-2);
  run(0.5);
  EXPECT_EQ(logged("reached end stop in rewind - holding at end"), 1);
  EXPECT_EQ(stream->get_state_name(), "held");
  play(1);
  pass();
  EXPECT_EQ(logged("restarting from held"), 1);
  // Both short items read again to their end within the pass.
  EXPECT_EQ(stream->get_state_name(), "finishing");
  EXPECT_EQ(services.media.opened.size(), 4u);
}

TEST_F(StreamTest, RewindThroughTheFirstItemOfALoopContinuesWithTheLast) {
  start_playing(fake_playlist({fake_item("a", 0.2, STREAM_RATE), fake_item("b", 0.2, STREAM_RATE)}, true));
  run(0.1);
  play(-2);
  run(0.5);
  EXPECT_GE(logged("looping (rewind)"), 1);
  EXPECT_EQ(stream->get_state_name(), "playing");
  // Rewinding into an item starts at its end.
  EXPECT_TRUE(std::any_of(services.media.opened.begin(), services.media.opened.end(), [](const auto& o) {
    return o.item_id == "b" && !o.seeks.empty() && std::abs(o.seeks.front() - 0.2) < 1e-9;
  }));
}

TEST_F(StreamTest, ForwardLoopKeepsThePlaylistNptRising) {
  start_playing(fake_playlist({fake_item("a", 0.05, STREAM_RATE), fake_item("b", 0.05, STREAM_RATE)}, true));
  run(0.5);
  EXPECT_GE(logged("looping"), 2);
  EXPECT_GT(stream->get_position(), 0.2);
  EXPECT_EQ(stream->get_state_name(), "playing");
}

// An item of one pass's length, looped, keeps its rate: each visit reads it
// to its end and moves on to the next pass's first item.
TEST_F(StreamTest, ALoopOfAnItemAPassLongKeepsItsRate) {
  start_playing(fake_playlist({fake_item("a", 0.01, STREAM_RATE)}, true));
  run(1.0);
  EXPECT_GE(static_cast<double>(output->total), 0.95 * STREAM_RATE / 8);
  EXPECT_EQ(stream->get_state_name(), "playing");
}

// An item that ends just past a buffer leaves that buffer's last bytes and
// the item's tail, sealed in a buffer of its own, short of a unit between
// them: with no buffer left free for the next item, they must go out as a
// short unit, or the stream waits on itself for good. Buffers of 65536
// bytes end 1052 bytes into a unit of 1316.
TEST_F(StreamTest, EveryItemEndGoesOutWhateverItsTailAndTheBuffers) {
  const uint64_t buffer = 65536;
  services.media.seal_at_end = true;
  for (const int count : {1, 2, 3}) {
    for (const uint64_t tail : {0, 88, 263, 264, 464, 1315, 1316, 2780}) {
      for (const bool loop : {true, false}) {
        SCOPED_TRACE(std::to_string(count) + " buffers, tail " + std::to_string(tail) +
                     (loop ? ", looped" : ", then another item"));
        PlaylistItem first = fake_item("a", 1, STREAM_RATE);
        first.length = buffer + tail;
        std::vector<PlaylistItem> items{first};
        if (!loop) items.push_back(fake_item("b", 0.5, STREAM_RATE));
        build(fake_playlist(items, loop), request_at(),
              "<group><burst length='0'/><buffer size='" + std::to_string(buffer) + "' count='" +
                  std::to_string(count) + "'/></group>");
        ASSERT_TRUE(stream->start());
        play(1);
        pass();
        run(1.5);
        if (loop) {
          EXPECT_GE(static_cast<double>(output->total), 0.95 * 1.5 * STREAM_RATE / 8);
          EXPECT_EQ(stream->get_state_name(), "playing");
        } else {
          EXPECT_EQ(output->total, first.length + items[1].length);
          EXPECT_EQ(stream->get_state_name(), "notified");
        }
        stream->stop();
        stream.reset();
      }
    }
  }
}

// A stream that has data and sends none of it for long names itself once,
// with why, and is named again only after it has moved: here the main
// thread never comes to refill the buffer the stream thread has spent.
TEST_F(StreamTest, AStreamThatCannotMoveIsNamedOnceUntilItMoves) {
  build(fake_playlist({fake_item("a", 10, STREAM_RATE)}), request_at(),
        "<group><burst length='0'/><buffer size='65536' count='2'/></group>");
  ASSERT_TRUE(stream->start());
  play(1);
  pass();
  start_pacing();
  const std::string stuck =
      "has sent nothing for 2 s: its 788 bytes buffered are short of a unit of 1316 and "
      "nothing more has been read";
  // Two buffers, less what fits in whole units, go in 0.7 s.
  for (double t = 0; t < 2.5; t += 0.01) burst(now + t);
  EXPECT_EQ(output->total, 131072u - 788u);
  EXPECT_EQ(logged(stuck), 0);
  for (double t = 2.5; t < 5; t += 0.01) burst(now + t);
  pass();
  EXPECT_EQ(logged(stuck), 1);
  pass();
  burst(now + 5);
  EXPECT_GT(output->total, 131072u);
  EXPECT_EQ(logged(stuck), 1);
}

// Notes where, in the bytes sent, each splice a unit brings lies, and where
// the fake file's bytes (byte k is k & 0xff) do not follow on.
class SpliceRecorder : public OutputFilter {
public:
  explicit SpliceRecorder(Torvex::XML::Element& element) : OutputFilter(element) {}
  void filter(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>&, SendFlags flags, double, double) override {
    const uint64_t unit_start = sent;
    if (splice)
      splices.push_back({sent + splice_offset, splice->pcr, has(flags, SendFlags::TRICK_PLAY), -1, splice->cause});
    for (uint32_t i = 0; i < data.get_count(); ++i) {
      for (uint64_t k = 0; k < data[i].length; ++k, ++sent) {
        const int byte = data[i].data[k];
        if (splice && sent - unit_start == splice_offset) splices.back().byte = byte;
        if (last >= 0 && byte != ((last + 1) & 0xff)) jumps.push_back(sent);
        last = byte;
      }
    }
  }
  struct Seen {
    uint64_t at;           // bytes sent before it
    uint64_t file_offset;  // the fake input's PCR
    bool trick;
    int byte;  // the data's there; -1 when it lay beyond the unit
    Splice::Cause cause;
  };
  static std::vector<Seen> splices;
  static std::vector<uint64_t> jumps;  // bytes sent before each
  static uint64_t sent;
  static int last;
};
std::vector<SpliceRecorder::Seen> SpliceRecorder::splices;
std::vector<uint64_t> SpliceRecorder::jumps;
uint64_t SpliceRecorder::sent = 0;
int SpliceRecorder::last = -1;

class SpliceTest : public StreamTest {
protected:
  void SetUp() override {
    static Torvex::Init::NewFactory<OutputFilter, SpliceRecorder, Torvex::XML::Element&> recorder;
    Output::filter_registry.add("splice-recorder", &recorder);
    services.media.splices = true;
    SpliceRecorder::splices.clear();
    SpliceRecorder::jumps.clear();
    SpliceRecorder::sent = 0;
    SpliceRecorder::last = -1;
  }

  void build_recorded(const Playlist& playlist) {
    build(playlist, request_at(), QUIET_GROUP, "<fake><filters><splice-recorder/></filters></fake>");
  }

  // Where the splices the filter was told of lay in the bytes sent.
  static std::vector<uint64_t> told() {
    std::vector<uint64_t> at;
    for (const SpliceRecorder::Seen& seen : SpliceRecorder::splices) at.push_back(seen.at);
    return at;
  }

  // The stream thread sends all it has, with time enough for all of it.
  void drain() {
    now += 10;
    for (uint64_t before = ~uint64_t{0}; before != output->total;) {
      before = output->total;
      burst(now);
    }
  }
};

// Where the data jumps (a loop, the next item, a seek), the filters are
// told, once, in the unit that holds the jump's first byte, at that byte,
// however many short items the buffers hold; not where the stream begins.
// In trick play, which reads frames rather than stretches of the file, not
// at all. The items' lengths are no multiples of 256, so that every jump
// shows in the fake file's bytes.
TEST_F(SpliceTest, EachJumpOfTheDataReachesTheFiltersAtItsFirstByte) {
  build_recorded(fake_playlist({fake_item("a", 0.05, STREAM_RATE), fake_item("b", 0.03, STREAM_RATE)}, true));
  ASSERT_TRUE(stream->start());
  play(1);
  run(0.5);
  play(1, 0.02);  // a seek inside the item being played
  run(0.5);
  for (const SpliceRecorder::Seen& seen : SpliceRecorder::splices) EXPECT_FALSE(seen.trick);
  EXPECT_GE(told().size(), 8u);
  EXPECT_EQ(told(), SpliceRecorder::jumps);
  EXPECT_EQ(std::count_if(SpliceRecorder::splices.begin(), SpliceRecorder::splices.end(),
                          [](const auto& seen) { return seen.file_offset == 3760; }),
            1);

  const size_t before = told().size();
  play(2);
  run(0.3);
  EXPECT_EQ(SpliceRecorder::splices.size(), before);
}

// Each splice tells what the stream did: the next item began, or the
// stream moved (a loop back, a seek, a return to normal play), also where
// the stretch moved to held nothing (an empty item looped back to) and the
// next item's is the first after the move.
TEST_F(SpliceTest, EachSpliceTellsWhetherTheStreamMovedOrTheNextItemBegan) {
  const PlaylistItem a = fake_item("a", 0.05, STREAM_RATE);
  const PlaylistItem b = fake_item("b", 0.03, STREAM_RATE);
  build_recorded(fake_playlist({fake_item("empty", 0, STREAM_RATE), a, b}, true));
  ASSERT_TRUE(stream->start());
  play(1);
  run(0.5);
  ASSERT_GE(SpliceRecorder::splices.size(), 6u);
  const uint64_t loop = a.length + b.length;
  for (const SpliceRecorder::Seen& seen : SpliceRecorder::splices)
    EXPECT_EQ(seen.cause == Splice::Cause::MOVED, seen.at > 0 && seen.at % loop == 0) << "moved, at " << seen.at;
  for (const double speed : {1.0, 2.0}) {
    SCOPED_TRACE(speed == 1 ? "a seek" : "back from trick play");
    const size_t before = SpliceRecorder::splices.size();
    play(speed, 0.02);
    if (speed != 1) {
      run(0.3);
      play(1);
    }
    run(0.2);
    ASSERT_GT(SpliceRecorder::splices.size(), before);
    EXPECT_TRUE(SpliceRecorder::splices[before].cause == Splice::Cause::MOVED);
  }
}

// A seek while the buffers hold the next passes of a loop read ahead runs
// out to the access point where the data being sent reaches it: the passes
// behind, other reads of the same file, lose all they held, whatever their
// file offsets, and every jump is still told at its first byte.
TEST_F(SpliceTest, ASeekBeforeALoopPointRunsOutToTheAccessPointOfThePassBeingSent) {
  services.media.alignable = true;
  services.media.access_every = 18800;
  // A pass of 56400 bytes to a buffer, three read ahead at the start.
  build_recorded(fake_playlist({fake_item("a", 0.3, STREAM_RATE)}, true));
  ASSERT_TRUE(stream->start());
  play(1);
  run(0.15);
  const uint64_t at_seek = output->total;
  ASSERT_LT(at_seek, 37600u);
  play(1, 0.05);
  run(0.5);
  EXPECT_EQ(told(), SpliceRecorder::jumps);
  // The first jump after the seek leaves the first pass at its access point
  // for the place sought.
  const auto seek_jump = std::find_if(SpliceRecorder::splices.begin(), SpliceRecorder::splices.end(),
                                      [&](const auto& seen) { return seen.at >= at_seek; });
  ASSERT_NE(seek_jump, SpliceRecorder::splices.end());
  EXPECT_EQ(seek_jump->at, 37600u);
  EXPECT_EQ(seek_jump->file_offset, 9400u);
}

struct LookaheadCase {
  const char* name;
  uint64_t chunk;       // bytes a read adds
  uint64_t scan_bytes;  // the fake scan answers once it has read as many; 0: after a read
  bool seek;            // asked for while a scan reads
};

class Lookahead : public SpliceTest, public ::testing::WithParamInterface<LookaheadCase> {};

// The input scans a new stretch as it reads it, and a stream thread may
// send at any moment: here it sends all it can at every read. No byte of a
// stretch may go before its record is queued, so the filter meets each
// jump with its record, which tells of the data there. A scan that wants
// more than the free buffers hold answers from what they took, and every
// pass ends with all it read handed to the send path.
TEST_P(Lookahead, QueuesEachJumpsRecordBeforeAnyOfItsStretchCanBeSent) {
  const LookaheadCase& c = GetParam();
  services.media.chunk = c.chunk;
  services.media.splice_bytes = c.scan_bytes;
  // b is longer than the three buffers together.
  const PlaylistItem b = fake_item("b", 1.2, STREAM_RATE);
  build_recorded(fake_playlist({fake_item("a", 0.3, STREAM_RATE), b}, true));
  ASSERT_TRUE(stream->start());
  play(1);
  int reads = 0;
  bool seek_posted = false;
  services.media.on_read = [&] {
    // 0.6 s into b, its byte 112800, while b's scan reads.
    if (c.seek && ++reads == 12) {
      play(1, 0.9);
      seek_posted = true;
    }
    drain();
  };
  uint64_t read = stream->reclaim_spent();  // what start read
  uint64_t sent_before = 0;
  for (int k = 0; k < 100; ++k) {
    // The seek drops what was read and not sent.
    if (std::exchange(seek_posted, false)) {
      read = 0;
      sent_before = output->total;
    }
    read += serve().read;
    drain();
    ASSERT_LT(read - (output->total - sent_before), 1316u) << "pass " << k;
  }
  services.media.on_read = nullptr;

  EXPECT_GE(told().size(), 4u);
  EXPECT_EQ(told(), SpliceRecorder::jumps);
  for (const SpliceRecorder::Seen& seen : SpliceRecorder::splices)
    EXPECT_EQ(seen.byte, static_cast<int>(seen.file_offset & 0xff)) << seen.at;
  const auto seek_records = std::count_if(SpliceRecorder::splices.begin(), SpliceRecorder::splices.end(),
                                          [](const auto& seen) { return seen.file_offset == 112800; });
  EXPECT_EQ(seek_records, c.seek ? 1 : 0);
  size_t b_scans = 0;
  for (const TestSupport::FakeMedia::Opened& opened : services.media.opened) {
    for (const uint64_t scanned : opened.scanned) {
      EXPECT_GT(scanned, 0u);
      if (opened.item_id != "b" || c.scan_bytes < b.length) continue;
      ++b_scans;
      EXPECT_LT(scanned, b.length);
    }
  }
  if (c.scan_bytes >= b.length) {
    EXPECT_GE(b_scans, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Scans, Lookahead,
                         ::testing::Values(LookaheadCase{"AnsweringAtItsFirstRead", 65536, 0, false},
                                           LookaheadCase{"AnsweringAfterThreeReads", 16384, 40000, false},
                                           LookaheadCase{"WantingMoreThanTheBuffersHold", 65536, uint64_t{1} << 30,
                                                         false},
                                           LookaheadCase{"CutShortByASeek", 16384, uint64_t{1} << 30, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(StreamTest, FastForwardPastTheEndHolds) {
  start_playing(fake_playlist({fake_item("a", 0.05, STREAM_RATE)}));
  play(2);
  run(0.5);
  EXPECT_EQ(logged("reached end stop in fast-forward - holding at end"), 1);
  EXPECT_EQ(stream->get_state_name(), "held");
}

// Held at the end of the last item, a rewind plays that item back, once,
// reporting positions inside it.
TEST_F(StreamTest, RewindFromTheFastForwardEndStopPlaysTheLastItemBack) {
  services.media.chunk = 1880;
  start_playing(fake_playlist({fake_item("a", 0.05, STREAM_RATE), fake_item("b", 0.05, STREAM_RATE)}));
  play(2);
  run(0.5);
  ASSERT_EQ(stream->get_state_name(), "held");
  play(-2);
  double highest = 0;
  for (int i = 0; i < 50; ++i) {
    run(0.01);
    highest = std::max(highest, stream->get_position());
  }
  EXPECT_LE(highest, 0.1);
  EXPECT_EQ(logged("reached end stop in rewind - holding at end"), 1);
  EXPECT_EQ(stream->get_state_name(), "held");
  // a, b, then a again when the rewind leaves b: b is not opened twice.
  std::vector<std::string> items;
  for (const auto& o : services.media.opened) items.push_back(o.item_id);
  EXPECT_EQ(items, (std::vector<std::string>{"a", "b", "a"}));
}

TEST_F(StreamTest, EarlyEndFinishesEvenWithLaterItems) {
  services.media.chunk = 1880;
  start_playing(fake_playlist({fake_item("a", 0.1, STREAM_RATE), fake_item("b", 0.1, STREAM_RATE)}));
  play(1, -1, 0.05);
  run(0.5);
  EXPECT_EQ(logged("reached truncation point - playing out from buffers"), 1);
  EXPECT_EQ(stream->get_state_name(), "notified");
  EXPECT_EQ(services.media.opened.size(), 1u);
  EXPECT_EQ(output->total, 9400u);
}

// Wherever the end falls, across item boundaries and the passes of a loop,
// the stream sends up to it, finishes, and reads no item that lies wholly
// after it.
struct EndCase {
  const char* name;
  std::vector<double> items;  // seconds each
  bool loop;
  double end;
  std::vector<std::string> read;  // the items read, in order
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EndOfPlay : public StreamTest, public ::testing::WithParamInterface<EndCase> {};

std::vector<std::string> items_read(const TestSupport::FakeMedia& media) {
  std::vector<std::string> read;
  for (const auto& o : media.opened)
    if (o.reads > 0) read.push_back(o.item_id);
  return read;
}

TEST_P(EndOfPlay, SendsUpToTheEndAndFinishes) {
  const EndCase& c = GetParam();
  services.media.chunk = 1880;
  std::vector<PlaylistItem> items;
  for (const double seconds : c.items)
    items.push_back(fake_item(std::string(1, static_cast<char>('a' + items.size())), seconds, STREAM_RATE));
  start_playing(fake_playlist(items, c.loop));
  play(1, -1, c.end);
  run(2.0);
  EXPECT_EQ(stream->get_state_name(), "notified");
  EXPECT_EQ(output->total, static_cast<uint64_t>(std::llround(c.end * STREAM_RATE / 8)));
  EXPECT_EQ(items_read(services.media), c.read);
}

INSTANTIATE_TEST_SUITE_P(
    Stream, EndOfPlay,
    // Items of 0.125 s: every NPT here is exact in binary.
    ::testing::Values(EndCase{"InsideAnItem", {0.125, 0.125}, false, 0.1875, {"a", "b"}},
                      EndCase{"AtAnItemsEnd", {0.125, 0.125}, false, 0.125, {"a"}},
                      EndCase{"InALaterPassOfALoop", {0.125}, true, 0.3125, {"a", "a", "a"}},
                      EndCase{"AtTheEndOfAPassOfALoop", {0.125, 0.125}, true, 0.5, {"a", "b", "a", "b"}},
                      EndCase{"InTheSecondItemOfALaterPass", {0.125, 0.125}, true, 0.4375, {"a", "b", "a", "b"}},
                      // 0.7 + 0.1 falls a hair short of 0.8: the end lies
                      // "inside" c by a rounding error.
                      EndCase{"AtAnItemsEndAfterRounding", {0.7, 0.1, 0.1}, false, 0.8, {"a", "b"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// An end moved back before the item being played ends the play there, not
// at that item's end.
TEST_F(StreamTest, AnEndMovedBeforeTheCurrentItemStopsItsReading) {
  services.media.chunk = 1880;
  const PlaylistItem a = fake_item("a", 0.1, STREAM_RATE), b = fake_item("b", 0.3, STREAM_RATE);
  start_playing(fake_playlist({a, b}));
  for (int i = 0; i < 100 && output->total < a.length + 1880; ++i) run(0.01);
  ASSERT_EQ(services.media.opened.size(), 2u);
  play(1, -1, 0.05);
  run(1.0);
  EXPECT_EQ(stream->get_state_name(), "notified");
  // What was read of b before the end moved plays out; no more.
  EXPECT_LT(output->total, a.length + b.length / 2);
}

TEST_F(StreamTest, LiveFileWaitsASecondAtItsEndThenReadsWhatWasAdded) {
  PlaylistItem a = fake_item("a", 0.05, STREAM_RATE);
  services.media.growth[a.path] = 1880;
  // Small reads: those of the start stop short of the end of the data, so
  // that the main thread meets it.
  services.media.chunk = 3000;
  start_playing(fake_playlist({a}, false, true));
  run(0.2);
  EXPECT_EQ(logged("EOF in live playlist - waiting to see if more turns up"), 1);
  EXPECT_EQ(logged("got another"), 0);
  run(1.0);
  EXPECT_EQ(logged("releasing buffer pause at live EOF"), 1);
  EXPECT_EQ(logged("got another 1880 bytes from current file"), 1);
}

TEST_F(StreamTest, LiveRefreshContinuesWithTheFileAfterTheOneJustPlayed) {
  const PlaylistItem a = fake_item("a", 0.05, STREAM_RATE), b = fake_item("b", 0.05, STREAM_RATE),
                     c = fake_item("c", 0.05, STREAM_RATE);
  AssetInfo grown;
  grown.variants.push_back(fake_playlist({a, b, c}, false, true));
  services.assets["list"] = grown;
  start_playing(fake_playlist({a, b}, false, true));
  run(2.5);
  EXPECT_EQ(logged("reached end of live playlist - refreshing"), 1);
  EXPECT_EQ(logged("found new playlist, duration"), 1);
  ASSERT_EQ(services.media.opened.back().item_id, "c");
  EXPECT_EQ(stream->get_playlist().items.size(), 3u);
}

TEST_F(StreamTest, LiveRefreshWithoutANewFileFails) {
  const PlaylistItem a = fake_item("a", 0.05, STREAM_RATE);
  AssetInfo same;
  same.variants.push_back(fake_playlist({a}, false, true));
  services.assets["list"] = same;
  start_playing(fake_playlist({a}, false, true));
  run(1.5);
  EXPECT_EQ(logged("can't refresh live playlist - failing"), 1);
  EXPECT_EQ(stream->get_state_name(), "notified");
  EXPECT_EQ(services.notification_types(), std::vector<StreamNotification::Type>{StreamNotification::FAILED});
}

// ---- start, stop ----

TEST_F(StreamTest, StartFailsOnAnEmptyPlaylistOrAnInputThatWillNotOpen) {
  build(fake_playlist({}));
  EXPECT_FALSE(stream->start());
  EXPECT_EQ(stream->get_state_name(), "failed");
  EXPECT_EQ(logged("playlist is empty"), 1);

  PlaylistItem gone = fake_item("gone", 1, STREAM_RATE);
  services.media.missing.insert(gone.path);
  build(fake_playlist({gone}));
  EXPECT_FALSE(stream->start());
  EXPECT_EQ(stream->get_state_name(), "failed");
  EXPECT_EQ(logged("can't open input for asset gone"), 1);
  EXPECT_EQ(group->get_stream_count(), 0);
}

// The starting thread fills the buffers, so that neither the clock nor the
// main thread's first pass waits for the data; a short item is read to its
// end and no further.
TEST_F(StreamTest, StartFillsEveryBufferUpToTheEndOfTheData) {
  struct Case {
    double seconds;
    int start_reads;
  };
  for (const Case c : {Case{60, 3}, Case{0.05, 2}}) {
    SCOPED_TRACE(c.seconds);
    int reads = 0;
    services.media.on_read = [&reads] { ++reads; };
    build(fake_playlist({fake_item("a", c.seconds, STREAM_RATE)}));
    ASSERT_TRUE(stream->start());
    EXPECT_EQ(reads, c.start_reads);
    if (c.start_reads == 3) {
      EXPECT_EQ(stream->get_free_buffer(), nullptr);
      play(1);
      pass();
      EXPECT_EQ(reads, 3);
    } else {
      play(1);
      run(1);
      EXPECT_EQ(output->total, static_cast<std::uint64_t>(c.seconds * STREAM_RATE / 8));
      EXPECT_EQ(stream->get_state_name(), "notified");
    }
    stream->stop();
    services.media.on_read = nullptr;
  }
}

// Buffers sent whole go back to the main thread and come round again with
// the data that follows, each byte sent once and in order.
TEST_F(StreamTest, BuffersComeRoundInTheOrderOfTheData) {
  // Three buffers of 64 KiB hold a third of a second; this plays six rounds.
  const double seconds = 2.0;
  start_playing(fake_playlist({fake_item("a", seconds, STREAM_RATE)}));
  run(seconds + 0.5);
  EXPECT_EQ(stream->get_state_name(), "notified");
  EXPECT_EQ(output->total, static_cast<std::uint64_t>(seconds * STREAM_RATE / 8));
  std::uint64_t offset = 0;
  for (const TestSupport::Packet& packet : output->packets) {
    if (packet.bytes == 0) continue;
    ASSERT_EQ(packet.first, static_cast<int>(offset & 0xff)) << offset;
    offset += packet.bytes;
  }
}

// A refill never waits for the stream thread: a buffer sent whole comes back
// at the stream thread's next send after it has flushed what it held back,
// and not before, since the held units point into it.
TEST_F(StreamTest, ASpentBufferComesBackOnlyOnceTheOutputHoldsNothingOfIt) {
  int reads = 0;
  services.media.on_read = [&reads] { ++reads; };
  start_playing(fake_playlist({fake_item("a", 60, STREAM_RATE)}));
  ASSERT_EQ(stream->get_free_buffer(), nullptr);
  // The test is the stream thread now, cycle ends included.
  ASSERT_TRUE(group->remove_stream(stream.get()));
  output->hold_back = true;
  start_pacing();
  now += 0.5;  // more than the first buffer's worth, sent over many cycles
  for (int k = 0; k < 1000 && output->total < 65536; ++k) stream->send(now += 0.001);
  ASSERT_GE(output->total, 65536u);
  ASSERT_TRUE(output->holding);

  const int before = reads;
  std::atomic<bool> passed{false};
  std::thread main_loop([&] {
    pass();
    passed = true;
  });
  const bool returned = TestSupport::wait_until([&] { return passed.load(); }, 20);
  if (!returned) stream->end_cycle(nullptr);  // lets a pass stuck in a hold go
  main_loop.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(reads, before);
  EXPECT_EQ(stream->get_free_buffer(), nullptr);

  stream->end_cycle(nullptr);
  pass();
  EXPECT_EQ(reads, before);  // back only at the next send
  stream->send(now);
  pass();
  EXPECT_EQ(reads, before + 1);
  services.media.on_read = nullptr;
}

// The main thread serves a stream only when it asks, or when a pass left
// something undone: told to play, a buffer sent whole, the end of the data
// reached. Served that way alone, a stream plays out every byte and ends.
TEST_F(StreamTest, AStreamAsksForAPassOnlyWhenTheMainThreadHasWorkForIt) {
  // Three buffers of 64 KiB hold a third of a second of the two.
  const double seconds = 2.0;
  build(fake_playlist({fake_item("a", seconds, STREAM_RATE)}));
  ASSERT_TRUE(stream->start());
  ASSERT_TRUE(group->remove_stream(stream.get()));  // the test is the stream thread
  EXPECT_EQ(services.service_requests, 0);
  play(1);
  play(1);  // asked for already, not served yet
  EXPECT_EQ(services.service_requests, 1);
  EXPECT_FALSE(serve().again);  // buffers full: nothing more to do
  start_pacing();
  // A third of a second sends less than the first buffer: nothing to ask.
  for (int i = 0; i < 30; ++i, now += 0.01) burst(now);
  EXPECT_EQ(services.service_requests, 1);
  int serves = 1;
  bool again = false;
  int seen = services.service_requests;
  for (int i = 0; i < static_cast<int>((seconds + 0.5) * 100); ++i, now += 0.01) {
    if (again || services.service_requests != seen) {
      seen = services.service_requests;
      again = serve().again;
      ++serves;
    }
    burst(now);
    clock += Torvex::Time::Duration(0.01);
  }
  if (again || services.service_requests != seen) serve();
  EXPECT_EQ(stream->get_state_name(), "notified");
  EXPECT_EQ(output->total, static_cast<std::uint64_t>(seconds * STREAM_RATE / 8));
  EXPECT_EQ(services.notification_types(), std::vector<StreamNotification::Type>{StreamNotification::ENDED});
  // A refill for each buffer sent whole, the end of the data, the end sent.
  EXPECT_LT(serves, 15);
}

// A pass whose budget ran out leaves its read to the next pass, which the
// stream then need not ask for.
TEST_F(StreamTest, APassThatMayNotReadWantsTheNext) {
  start_playing(fake_playlist({fake_item("a", 60, STREAM_RATE)}));
  ASSERT_TRUE(group->remove_stream(stream.get()));
  start_pacing();
  for (int i = 0; i < 40; ++i, now += 0.01) burst(now);  // past the first buffer
  const Stream::Serviced left = serve(false);
  EXPECT_EQ(left.read, 0u);
  EXPECT_TRUE(left.again);
  const Stream::Serviced read = serve(true);
  EXPECT_GT(read.read, 0u);
  EXPECT_FALSE(read.again);
}

TEST_F(StreamTest, DestroyedWhilePlayingStopsAndNotifiesStopped) {
  start_playing(fake_playlist({fake_item("a", 10, STREAM_RATE)}));
  stream.reset();
  EXPECT_EQ(logged("destroyed while still playing!"), 1);
  EXPECT_EQ(services.notification_types(), std::vector<StreamNotification::Type>{StreamNotification::STOPPED});
  EXPECT_EQ(group->get_stream_count(), 0);
}

// ---- destinations and status ----

TEST_F(StreamTest, HandOverCompletesOnAPausedStreamAndRemovalIgnoresTheSocket) {
  StreamRequest request = request_at();
  request.destinations = {destination("10.0.0.1", 5000, 7), destination("10.0.0.2", 5000)};
  build(fake_playlist({fake_item("a", 10, STREAM_RATE)}), request);
  ASSERT_TRUE(stream->start());  // speed 0: send only hands over
  std::atomic<bool> done{false};
  std::thread writer([&] {
    stream->remove_destination(destination("10.0.0.1", 5000, -1));
    done = true;
  });
  ASSERT_TRUE(TestSupport::wait_until([&] {
    stream->send(now);
    return done.load();
  }));
  writer.join();
  const auto left = stream->get_destinations();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].address.host, Torvex::Net::IPAddress("10.0.0.2"));
  EXPECT_FALSE(stream->has_destination(Torvex::Net::IPAddress("10.0.0.1")));
  EXPECT_TRUE(stream->has_destination(Torvex::Net::IPAddress("10.0.0.2")));
}

TEST_F(StreamTest, DestinationChangeGivesUpOnAThreadThatNeverTakesIt) {
  build(fake_playlist({fake_item("a", 10, STREAM_RATE)}));
  ASSERT_TRUE(stream->start());  // on a thread that never calls send
  stream->add_destination(destination("10.0.0.4", 6000));
  EXPECT_EQ(logged("stream thread did not take the new destinations"), 1);
  EXPECT_TRUE(stream->get_destinations().empty());
  // Still pending: the next change waits for it again rather than writing
  // the copy the thread may take at any moment.
  stream->add_destination(destination("10.0.0.5", 6000));
  EXPECT_EQ(logged("stream thread did not take the new destinations"), 2);
  stream->send(now);  // the thread takes the first change at last
  EXPECT_TRUE(stream->has_destination(Torvex::Net::IPAddress("10.0.0.4")));
  EXPECT_FALSE(stream->has_destination(Torvex::Net::IPAddress("10.0.0.5")));
}

TEST_F(StreamTest, DestinationChangeOffAStreamThreadNeedsNoHandOver) {
  build(fake_playlist({fake_item("a", 10, STREAM_RATE)}));
  stream->add_destination(destination("10.0.0.3", 6000));
  EXPECT_TRUE(stream->has_destination(Torvex::Net::IPAddress("10.0.0.3")));
}

TEST_F(StreamTest, StatusNamesTheStreamAndListsItsDestinations) {
  StreamRequest request = request_at();
  request.destinations = {destination("10.0.0.1", 5000)};
  build(fake_playlist({fake_item("a", 10, STREAM_RATE)}), request);
  Torvex::XML::Element parent("hv:streams");
  stream->get_status(parent);
  Torvex::XML::Element& e = parent.get_child("hv:stream");
  EXPECT_EQ(e.get_attr("index"), "1");
  EXPECT_EQ(e.get_attr("id"), "abc");
  EXPECT_EQ(e.get_attr("state"), "starting");
  EXPECT_EQ(e.get_attr("asset"), "asset");
  EXPECT_FALSE(e.has_attr("variant"));
  EXPECT_EQ(e.get_attr("output"), "fake");
  Torvex::XML::Element& d = e.get_child("hv:destination");
  EXPECT_EQ(d.get_attr("address"), "10.0.0.1");
  EXPECT_EQ(d.get_attr("port"), "5000");
}

}  // namespace
