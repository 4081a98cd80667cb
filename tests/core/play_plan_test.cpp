/*
 * Checks how a play request becomes a plan, and how a playlist time is mapped to an item. Each
 * PlanCase row supplies the stream's state, a request and an index description; make_plan gets the
 * first two as they are and asks a GridProbe, built on the third, where starts, ends and rewinds
 * land. The answer is then compared with the row, with times and speed looked at only when it
 * plays. The PlaceCase rows test place_in by itself, including later passes of a loop.
 */
#include "core/play_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "support/fake_io.h"

namespace {

using namespace Halvern::Streamer;
using TestSupport::fake_item;
using TestSupport::fake_playlist;

// Each item's input: access points every `every` seconds from 0 (none: a
// seek lands where asked), and trick-play frames or not.
struct ItemIndex {
  double every = 0.48;
  bool frames = true;
};

// Answers as an index with evenly spaced access points does, and counts
// what it was asked.
class GridProbe : public PlayProbe {
public:
  // Keeps a reference to the playlist, so the caller's playlist must outlive the probe. There must
  // be one index for each item asked about, since at() throws otherwise.
  GridProbe(const Playlist& list, std::vector<ItemIndex> indexes_) : playlist(list), indexes(std::move(indexes_)) {}
  bool can_trick(std::size_t k) override { return indexes.at(k).frames; }
  void land_start(std::size_t k, double& f) override { f = next_point(k, f); }
  void land_end(std::size_t k, double& f) override { f = next_point(k, f); }
  // The first picture lies one interval before the point where f lands: 5 lands on 5.28 and gives
  // 4.8. From 0 it would be -0.48, so there is nothing to rewind to. Without access points the
  // answer is false as well.
  bool rewind_from(std::size_t k, double f, int, double& picture) override {
    ++rewinds;
    const double every = indexes.at(k).every;
    picture = next_point(k, f) - every;
    return every > 0 && picture >= 0;
  }
  // Lets a test tell whether a plan was settled without asking for a rewind.
  int rewinds = 0;

private:
  // Rounds up to the next access point, but not past the item's end: 1 becomes 1.44, and 5.9 would
  // become 6.24 and is cut to 6. The small subtraction keeps a time already on a point from moving
  // to the next one through rounding error.
  double next_point(std::size_t k, double f) const {
    const double every = indexes.at(k).every;
    if (every <= 0) return f;
    return std::min(std::ceil(f / every - 1e-9) * every, playlist.items.at(k).get_duration());
  }
  const Playlist& playlist;
  std::vector<ItemIndex> indexes;
};

struct PlanCase {
  const char* name;
  Playlist playlist;
  // One for each playlist item, in order. {{}} is a single item with the default grid, {{0}} a
  // single item without access points.
  std::vector<ItemIndex> indexes;
  // Where the stream stands before the request. Requested and answered times count from origin,
  // while at and seek are playlist times: with origin 2, a request for 1 to 3 answers 1 to 3 and
  // seeks to 3. A request_end of -1 means no configured end, and a requested_speed of 0 that no
  // speed was in force yet.
  double origin, request_end, at, requested_speed;
  PlayRequest request;
  PlayAnswer::Outcome outcome;
  // An end of -1 means the play has none, as in a loop. Refused rows hold zeros here that are not
  // compared.
  double speed, start, end;  // answered, when it plays
  double seek;               // playlist NPT posted, -1 none
};

// GoogleTest finds this by argument lookup and prints the row's name in failure messages instead
// of its raw bytes.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class PlanRules : public ::testing::TestWithParam<PlanCase> {};

// A start of -1 goes on from where the stream stands, and an end of -1 leaves it open. The final
// true asks for the range to be checked; without it even a start past the data is accepted.
PlayRequest checked(double speed, double start = -1, double end = -1) { return PlayRequest{speed, start, end, true}; }

const auto PLAYS = PlayAnswer::Outcome::PLAYS;
const auto REFUSED = PlayAnswer::Outcome::REFUSED;

// Six seconds is 12.5 intervals of 0.48, so the last access point is at 5.76 and anything after it
// lands on the item's end.
Playlist six_seconds(bool loop = false) { return fake_playlist({fake_item("a", 6)}, loop); }

// A ranged play answers where the index places its start and end; a play
// that would send nothing asked for is refused; trick play is taken only
// where the data start in an item that builds frames.
TEST_P(PlanRules, AnswerWhatTheDataWillBe) {
  const PlanCase& c = GetParam();
  PlayFacts facts;
  facts.name = "Stream test";
  facts.playlist = std::make_shared<Playlist>(c.playlist);
  facts.origin = c.origin;
  facts.request_end = c.request_end;
  facts.at = c.at;
  facts.requested_speed = c.requested_speed;
  GridProbe probe(c.playlist, c.indexes);
  const PlayPlan plan = make_plan(facts, c.request, probe);
  ASSERT_EQ(plan.answer.outcome, c.outcome) << plan.answer.refusal;
  if (c.outcome != PLAYS) {
    // A refusal must carry a reason.
    EXPECT_FALSE(plan.answer.refusal.empty());
    return;
  }
  EXPECT_DOUBLE_EQ(plan.answer.speed, c.speed);
  EXPECT_NEAR(plan.answer.start, c.start, 1e-9);
  EXPECT_NEAR(plan.answer.end, c.end, 1e-9);
  // The seek holds the time asked for, not the access point it lands on: a request for 1 posts 1
  // and answers 1.44.
  EXPECT_DOUBLE_EQ(plan.seek, c.seek);
}

// Landing is worked out inside the item: 7 is 1 s into the second item, lands on 1.44 there and
// answers 7.44. In the loop, 100 is 4 s into the pass that starts at 96, and 4 lands on 4.32,
// giving 100.32. A rewind that isn't taken falls back to the speed in force, so its range from 5
// down to 0 then runs backwards and is refused.
INSTANTIATE_TEST_SUITE_P(
    Plan, PlanRules,
    ::testing::Values(
        // Ranges.
        PlanCase{
            "InsideLandsOnAccessPoints", six_seconds(), {{}}, 0, -1, 0, 1, checked(1, 1, 3), PLAYS, 1, 1.44, 3.36, 1},
        PlanCase{"WithoutAnIndexWhereAsked", six_seconds(), {{0}}, 0, -1, 0, 1, checked(1, 1, 3), PLAYS, 1, 1, 3, 1},
        PlanCase{"OpenEndStopsWithTheData", six_seconds(), {{}}, 0, -1, 0, 1, checked(1, 2), PLAYS, 1, 2.4, 6, 2},
        PlanCase{"EndPastTheDataStopsWithIt", six_seconds(), {{}}, 0, -1, 0, 1, checked(1, 0, 9), PLAYS, 1, 0, 6, 0},
        PlanCase{"Reversed", six_seconds(), {{}}, 0, -1, 0, 1, checked(1, 30, 20), REFUSED, 0, 0, 0, 0},
        PlanCase{"Empty", six_seconds(), {{}}, 0, -1, 0, 1, checked(1, 5, 5), REFUSED, 0, 0, 0, 0},
        PlanCase{"PastTheData", six_seconds(), {{}}, 0, -1, 0, 1, checked(1, 100), REFUSED, 0, 0, 0, 0},
        PlanCase{"PastTheConfiguredEnd", six_seconds(), {{}}, 0, 3, 0, 1, checked(1, 4), REFUSED, 0, 0, 0, 0},
        // 2.9 and the end at 3 both land on the access point at 3.36.
        PlanCase{
            "OnTheConfiguredEndsAccessPoint", six_seconds(), {{}}, 0, 3, 0, 1, checked(1, 2.9), REFUSED, 0, 0, 0, 0},
        PlanCase{"WithinTheConfiguredEnd", six_seconds(), {{}}, 0, 3, 0, 1, checked(1, 1, 5), PLAYS, 1, 1.44, 3.36, 1},
        PlanCase{"FromTheOrigin", six_seconds(), {{0}}, 2, -1, 2, 1, checked(1, 1, 3), PLAYS, 1, 1, 3, 3},
        PlanCase{"NoRangeGoesOnWhereItStands", six_seconds(), {{}}, 0, -1, 2.5, 1, checked(1), PLAYS, 1, 2.5, 6, -1},
        // A loop has no end to start past: a far start lies in the pass that
        // holds it, the access point after 4 s into the pass of 96 s.
        PlanCase{"FarIntoALoop", six_seconds(true), {{}}, 0, -1, 0, 1, checked(1, 100), PLAYS, 1, 100.32, -1, 100},
        PlanCase{"PastTheEndOfALoop", six_seconds(true), {{}}, 0, 50, 0, 1, checked(1, 100), REFUSED, 0, 0, 0, 0},
        PlanCase{"UncheckedGoesWhereAsked",
                 six_seconds(),
                 {{}},
                 0,
                 -1,
                 0,
                 1,
                 PlayRequest{1, 100, -1, false},
                 PLAYS,
                 1,
                 100,
                 6,
                 100},
        // Speeds.
        PlanCase{"TrickWhereFrames", six_seconds(), {{}}, 0, -1, 1, 1, checked(4), PLAYS, 4, 1.44, 6, -1},
        PlanCase{"WholeMultiples", six_seconds(), {{}}, 0, -1, 1, 1, checked(2.5, 0), PLAYS, 2, 0, 6, 0},
        PlanCase{
            "NoFramesFirstPlayIsNormal", six_seconds(), {{0.48, false}}, 0, -1, 0, 0, checked(4), PLAYS, 1, 0, 6, -1},
        PlanCase{"NoFramesNoRewind", six_seconds(), {{0.48, false}}, 0, -1, 0, 1, checked(-2, 2), PLAYS, 1, 2.4, 6, 2},
        PlanCase{"SlowIsNotTaken", six_seconds(), {{}}, 0, -1, 2, 4, checked(0.5), PLAYS, 4, 2, 6, -1},
        PlanCase{"FramesOfTheItemTheSeekLandsIn",
                 fake_playlist({fake_item("a", 6), fake_item("b", 6)}),
                 {{0.48, true}, {0.48, false}},
                 0,
                 -1,
                 1,
                 1,
                 checked(4, 7),
                 PLAYS,
                 1,
                 7.44,
                 12,
                 7},
        PlanCase{"FramesOfTheFirst",
                 fake_playlist({fake_item("a", 6), fake_item("b", 6)}),
                 {{0.48, true}, {0.48, false}},
                 0,
                 -1,
                 7,
                 1,
                 checked(4, 1),
                 PLAYS,
                 4,
                 1.44,
                 12,
                 1},
        // Rewinds run down from the access point before where they start.
        PlanCase{"RewindRunsDown", six_seconds(), {{}}, 0, -1, 0, 1, checked(-2, 5), PLAYS, -2, 4.8, 0, 5},
        PlanCase{"RewindRangeRunsDown", six_seconds(), {{}}, 0, -1, 0, 1, checked(-2, 5, 0), PLAYS, -2, 4.8, 0, 5},
        PlanCase{"RewindRangeRunningUp", six_seconds(), {{}}, 0, -1, 0, 1, checked(-2, 1, 4), REFUSED, 0, 0, 0, 0},
        PlanCase{"RewindWithNothingBefore", six_seconds(), {{}}, 0, -1, 0, 1, checked(-1), REFUSED, 0, 0, 0, 0},
        PlanCase{"RewindRoundALoop", six_seconds(true), {{}}, 0, -1, 0, 1, checked(-1), PLAYS, -1, 5.52, -1, -1},
        PlanCase{"RewindNotTakenReadsTheRangeForwards",
                 six_seconds(),
                 {{0.48, false}},
                 0,
                 -1,
                 0,
                 1,
                 checked(-2, 5, 0),
                 REFUSED,
                 0,
                 0,
                 0,
                 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A refusal is known before the probe reads a frame when the range alone
// tells it.
TEST(PlanRefusals, ARangeThatRunsTheWrongWayIsRefusedBeforeAnyFrameIsRead) {
  const Playlist playlist = six_seconds();
  PlayFacts facts;
  facts.playlist = std::make_shared<Playlist>(playlist);
  facts.requested_speed = 1;
  GridProbe probe(playlist, {{}});
  EXPECT_EQ(make_plan(facts, checked(-2, 1, 4), probe).answer.outcome, REFUSED);
  // The outcome alone would not tell whether the probe had been asked first.
  EXPECT_EQ(probe.rewinds, 0);
}

struct PlaceCase {
  const char* name;
  bool loop;
  double p;
  std::size_t item;
  // Where the item and the pass holding p start, both counted from the start of the first pass: in
  // the 5 s loop, 13 lies in the pass from 10 and in the second item, which begins at 12.
  double begins, pass;
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class PlaceIn : public ::testing::TestWithParam<PlaceCase> {};

// Two items of 2 and 3 s.
TEST_P(PlaceIn, FindsTheItemAndItsPass) {
  const PlaceCase& c = GetParam();
  // At 8000 bit/s a second is 1000 bytes, so the items hold 2000 and 3000 bytes and a pass 5000.
  const Playlist playlist = fake_playlist({fake_item("a", 2, 8000), fake_item("b", 3, 8000)}, c.loop);
  const PlaylistPlace place = place_in(playlist, c.p);
  EXPECT_EQ(place.item, c.item);
  EXPECT_DOUBLE_EQ(place.begins, c.begins);
  EXPECT_DOUBLE_EQ(place.pass, c.pass);
  const double passes = c.pass / 5;
  // Counts the bytes before the item's start and not those up to p: 13 gives two passes and the
  // first item, 12000, and 21 gives 20000.
  EXPECT_EQ(place.bytes, static_cast<std::uint64_t>(passes * 5000) + (c.item == 1 ? 2000 : 0));
}

// A time on a boundary belongs to what starts there, so 2 is in the second item and 10 opens a new
// pass. Without a loop, the last item takes in every time past the end.
INSTANTIATE_TEST_SUITE_P(Plan, PlaceIn,
                         ::testing::Values(PlaceCase{"First", false, 1, 0, 0, 0},
                                           PlaceCase{"AnItemsEndIsTheNextsStart", false, 2, 1, 2, 0},
                                           PlaceCase{"PastTheEndInTheLast", false, 40, 1, 2, 0},
                                           PlaceCase{"LoopFirstPass", true, 4, 1, 2, 0},
                                           PlaceCase{"LoopLaterPass", true, 21, 0, 20, 20},
                                           PlaceCase{"LoopPassBoundary", true, 10, 0, 10, 10},
                                           PlaceCase{"LoopSecondItemOfAPass", true, 13, 1, 12, 10}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
