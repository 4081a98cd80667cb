// The stream control message handlers on a stream table kept in memory.
#include <gtest/gtest.h>

#include <string>

#include "control/handler_fixture.h"
#include "control/mh_stream_control.h"
#include "control/mh_stream_start.h"
#include "control/mh_stream_status.h"
#include "control/mh_stream_stop.h"
#include "foundation/text/numbers.h"

namespace {

using namespace HandlerTest;
using Halvern::Streamer::MH_StreamControl;
using Halvern::Streamer::MH_StreamStart;
using Halvern::Streamer::MH_StreamStatus;
using Halvern::Streamer::MH_StreamStop;
using Halvern::Streamer::StreamRequest;

// Fixture for the start handler. The member initializers build the handler before SetUp adds the
// controller, so the handler has to look its controller up at each call and not once when it is
// made.
class StreamStartTest : public HandlerFixture {
protected:
  void SetUp() override { soap = server.add_controller("soap"); }
  std::unique_ptr<MH_StreamStart> handler = make<MH_StreamStart>("stream-start");
  // Null until SetUp. Kept so that a test can compare it with the controller named in the request
  // that reaches the stream table.
  StreamController* soap = nullptr;
};

TEST_F(StreamStartTest, StartsTheAssetInTheSoapControllersNameAndAnswersTheNewId) {
  // An id whose hexadecimal and decimal forms differ: the answer has to read "ff", where a decimal
  // one would read "255".
  streams.next_id = 0xff;
  // Three destination elements give two destinations: the one under the x: prefix is passed over,
  // and the others keep their order. The name localhost is resolved, so its entry is compared as
  // 127.0.0.1.
  Answer answer = call(*handler, R"(<hv:stream-start-request asset="film" output="udp">
      <hv:destination address="127.0.0.1" port="5004"/>
      <x:destination address="127.0.0.9" port="1"/>
      <hv:destination address="localhost" port="6000"/>
    </hv:stream-start-request>)");
  ASSERT_EQ(answer.error, "");
  EXPECT_EQ(answer.response->get_attr("id"), "ff");

  // Fatal on a mismatch, since the next line indexes the first entry.
  ASSERT_EQ(streams.started.size(), 1u);
  const StreamRequest& request = streams.started[0];
  EXPECT_EQ(request.controller, soap);
  // The request itself carries id 0. The ff in the answer comes back from the stream table.
  EXPECT_EQ(request.stream_id, 0u);
  EXPECT_EQ(request.asset_id, "film");
  EXPECT_EQ(request.variant, 0u);
  EXPECT_EQ(request.output_id, "udp");
  // Without times in the request the stream starts at 0 and has no end, which -1 stands for.
  EXPECT_EQ(request.start_npt, 0.0);
  EXPECT_EQ(request.end_npt, -1.0);
  EXPECT_EQ(request.flags, 0u);
  ASSERT_EQ(request.destinations.size(), 2u);
  EXPECT_EQ(request.destinations[0].address, Torvex::Net::EndPoint(Torvex::Net::IPAddress("127.0.0.1"), 5004));
  EXPECT_EQ(request.destinations[1].address, Torvex::Net::EndPoint(Torvex::Net::IPAddress("127.0.0.1"), 6000));
  EXPECT_EQ(request.destinations[0].fd, -1);

  EXPECT_EQ(log.count("External stream start request for 'film' to udp", 3), 1);
  EXPECT_EQ(log.count(" - destination 127.0.0.1:5004", 3), 1);
  EXPECT_EQ(log.count(" - destination 127.0.0.1:6000", 3), 1);
}

// Destinations are optional, unlike the asset and the output: the start still reaches the stream
// table, with nothing in its list.
TEST_F(StreamStartTest, NoDestinationsGiveAnEmptyList) {
  EXPECT_EQ(call(*handler, R"(<hv:stream-start-request asset="a" output="o"/>)").error, "");
  ASSERT_EQ(streams.started.size(), 1u);
  EXPECT_TRUE(streams.started[0].destinations.empty());
}

// A port is read as far as its leading decimal digits go.
TEST_F(StreamStartTest, APortIsReadAsFarAsItsDigitsGo) {
  // A leading blank or plus sign is accepted, and reading stops at the first character that is not
  // a digit. So "1e3" is port 1 and not 1000, while the control handler reads its numbers as
  // floating point and takes end="1e1" as 10.
  const struct {
    const char* port;
    int read;
  } cases[] = {{"1e3", 1}, {" 80", 80}, {"+90x", 90}, {"5004.9", 5004}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    // The table keeps every start it took, so without this the second case would find two and fail
    // the size check below.
    streams.started.clear();
    const std::string request =
        std::string(R"(<r asset="a" output="o"><hv:destination address="127.0.0.1" port=")") + c.port + "\"/></r>";
    ASSERT_EQ(call(*handler, request).error, "");
    ASSERT_EQ(streams.started.size(), 1u);
    // at() throws if the destination was dropped, which fails the test instead of reading past an
    // empty list.
    EXPECT_EQ(streams.started[0].destinations.at(0).address.port, c.read);
  }
}

// Each case has one fault, so the reason can only come from that fault. An empty asset or output
// counts as an absent one. Ports are refused when out of range and not cut down: 70000 cut to 16
// bits would pass as port 4464.
TEST_F(StreamStartTest, RequestsThatCannotStartAStreamAreAnsweredWithTheirReason) {
  const struct {
    const char* what;
    const char* request;
    const char* error;
  } cases[] = {
      {"asset absent", R"(<r output="o"/>)", "No asset specified"},
      {"asset empty", R"(<r asset="" output="o"/>)", "No asset specified"},
      {"output absent", R"(<r asset="a"/>)", "No output specified"},
      {"output empty", R"(<r asset="a" output=""/>)", "No output specified"},
      {"asset with a control character", "<r asset=\"a\x01b\" output=\"o\"/>", "Bad asset id"},
      {"output with a control character", "<r asset=\"a\" output=\"o\x1b\"/>", "Bad output id"},
      {"address absent", R"(<r asset="a" output="o"><hv:destination port="5004"/></r>)", "Bad destination address"},
      {"address not an address", R"(<r asset="a" output="o"><hv:destination address="1.2.3.256" port="1"/></r>)",
       "Bad destination address"},
      {"port absent", R"(<r asset="a" output="o"><hv:destination address="127.0.0.1"/></r>)", "Bad destination port"},
      {"port past 16 bits", R"(<r asset="a" output="o"><hv:destination address="127.0.0.1" port="70000"/></r>)",
       "Bad destination port"},
      {"port negative", R"(<r asset="a" output="o"><hv:destination address="127.0.0.1" port="-1"/></r>)",
       "Bad destination port"},
      // Cut to an int, 2^32 + 5000 would be port 5000.
      {"port past 32 bits", R"(<r asset="a" output="o"><hv:destination address="127.0.0.1" port="4294972296"/></r>)",
       "Bad destination port"},
      {"port past 64 bits",
       R"(<r asset="a" output="o"><hv:destination address="127.0.0.1" port="99999999999999999999999"/></r>)",
       "Bad destination port"},
      {"port not a number", R"(<r asset="a" output="o"><hv:destination address="127.0.0.1" port="http"/></r>)",
       "Bad destination port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer answer = call(*handler, c.request);
    EXPECT_EQ(answer.error, c.error);
    // A refused request must carry no id, or a caller that looks only for the id would take the
    // stream as started.
    EXPECT_FALSE(answer.response->has_attr("id"));
  }
  // Nothing clears the list between cases, so this one check covers them all.
  EXPECT_TRUE(streams.started.empty());
}

// The fixture's server already has a SOAP controller, so this test builds a second handler on a
// server without one. The request lacks an asset and an output too, and would otherwise be
// answered "No asset specified": the controller is looked for first.
TEST_F(StreamStartTest, WithoutASoapControllerNothingElseIsChecked) {
  FakeServerAccess empty;
  // Declared before the handler, as is the server above, so that both are destroyed after it.
  Element config("stream-start");
  MH_StreamStart lonely(config, streams, empty);
  EXPECT_EQ(call(lonely, "<r/>").error, "No SOAP controller configured for external stream start");
  EXPECT_TRUE(streams.started.empty());
}

TEST_F(StreamStartTest, ARefusedStartIsAnsweredWithTheRefusalAndNeverAsSuccess) {
  using Halvern::Streamer::StreamRefusal;
  // The table's refusal comes back through the handler as text, one message for each of these
  // values. The request itself is well formed, so the error can come from the table alone.
  const struct {
    StreamRefusal refusal;
    const char* error;
  } cases[] = {
      {StreamRefusal::NOT_FOUND, "Not found"},
      {StreamRefusal::NOT_ENOUGH_BANDWIDTH, "Not Enough Bandwidth"},
      {StreamRefusal::INTERNAL_ERROR, "Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    streams.refusal = c.refusal;
    Answer answer = call(*handler, R"(<r asset="unknown" output="udp"/>)");
    EXPECT_EQ(answer.error, c.error);
    EXPECT_FALSE(answer.response->has_attr("id"));
  }
}

// Control, status and stop handlers over one stream table: a stream added by a test is visible to
// all three, and what one handler does to it can be checked through the others.
class StreamControlTest : public HandlerFixture {
protected:
  std::unique_ptr<MH_StreamControl> control = make<MH_StreamControl>("stream-control");
  std::unique_ptr<MH_StreamStatus> status = make<MH_StreamStatus>("stream-status");
  std::unique_ptr<MH_StreamStop> stop = make<MH_StreamStop>("stream-stop");
};

TEST_F(StreamControlTest, OnlyAnIdIsAKeepAlive) {
  std::uint64_t id = streams.add_stream();
  // Ids travel as hexadecimal text in requests, answers and log lines, so the tests convert the
  // number once and use that form throughout.
  const std::string hex = Torvex::Text::i64tox(id);
  EXPECT_EQ(call(*control, "<r id=\"" + hex + "\"/>").error, "");
  EXPECT_EQ(streams.stream(id).keep_alives, 1);
  EXPECT_TRUE(streams.plays.empty());
  EXPECT_EQ(log.count("External keepalive for stream " + hex, 3), 1);

  // "abc" is a well-formed hexadecimal id that names no stream, hence this answer and not "Bad
  // ID".
  EXPECT_EQ(call(*control, "<r id=\"abc\"/>").error, "No such stream");
  EXPECT_EQ(log.count("External keepalive for unknown stream abc", 1), 1);
}

// What counts is that an attribute is present, not that it has a value. An absent offset gives -1,
// no seek, whereas offset="" reads as 0, a seek to the start. Likewise an absent speed gives 1 and
// speed="" gives 0.
TEST_F(StreamControlTest, AnySpeedOffsetOrEndMakesAPlayRequestWithDefaultsForTheRest) {
  std::uint64_t id = streams.add_stream();
  const std::string hex = Torvex::Text::i64tox(id);
  // The log names the speed in every case, but an offset or end only if it is not negative:
  // offset="-7" is passed on as -1 and left out of the line.
  const struct {
    const char* attributes;
    double speed, offset, end;
    const char* logged;
  } cases[] = {
      {R"(speed="2")", 2, -1, -1, ", speed 2"},
      {R"(speed="")", 0, -1, -1, ", speed 0"},
      {R"(offset="5")", 1, 5, -1, ", speed 1, offset 5"},
      {R"(offset="")", 1, 0, -1, ", speed 1, offset 0"},
      {R"(end="9.25")", 1, -1, 9.25, ", speed 1, end 9.25"},
      {R"(speed="-4" offset="1.5" end="30")", -4, 1.5, 30, ", speed -4, offset 1.5, end 30"},
      // Below 0 is no seek and no end, as -1 is.
      {R"(offset="-7" end="-0.5")", 1, -1, -1, ", speed 1"},
      // A number is read as far as the text forms one; no number reads 0.
      {R"(offset="abc")", 1, 0, -1, ", speed 1, offset 0"},
      {R"(speed="2x" end="1e1")", 2, -1, 10, ", speed 2, end 10"},
      {R"(speed=" 0x10")", 16, -1, -1, ", speed 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    // Both records are emptied, so that the counts below belong to this case alone.
    streams.plays.clear();
    log.clear();
    EXPECT_EQ(call(*control, "<r id=\"" + hex + "\" " + c.attributes + "/>").error, "");
    ASSERT_EQ(streams.plays.size(), 1u);
    EXPECT_EQ(streams.plays[0].id, id);
    // Exact comparison works here because every value in the table, such as 9.25 or 1.5, has an
    // exact binary form.
    EXPECT_EQ(streams.plays[0].speed, c.speed);
    EXPECT_EQ(streams.plays[0].start, c.offset);
    EXPECT_EQ(streams.plays[0].end, c.end);
    EXPECT_EQ(lines("External play control for stream " + hex + c.logged, 3), 1);
  }
  EXPECT_EQ(call(*control, R"(<r id="abc" speed="1"/>)").error, "No such stream");
  EXPECT_EQ(log.count("External play control for unknown stream abc", 1), 1);
}

// strtod reads "nan" and "inf": such a speed or time reaches no stream, and
// neither does a time past any asset's end.
TEST_F(StreamControlTest, NumbersNoStreamCanPlayAtAreRefused) {
  // 1e999 overflows to infinity as it is read, while 1e300 and 2e9 are finite but too large for a
  // time. An end of "-inf" is refused although it is below 0, where -0.5 would mean no end. One
  // bad number refuses the whole request, even beside a good speed.
  std::uint64_t id = streams.add_stream();
  const std::string hex = Torvex::Text::i64tox(id);
  const struct {
    const char* attributes;
    const char* error;
  } cases[] = {
      {R"(speed="nan")", "Bad speed"},       {R"(speed="-inf")", "Bad speed"},
      {R"(speed="1e999")", "Bad speed"},     {R"(offset="nan")", "Bad offset"},
      {"offset=\"NaN(1)\"", "Bad offset"},   {R"(offset="inf")", "Bad offset"},
      {R"(offset="1e300")", "Bad offset"},   {R"(offset="-nan")", "Bad offset"},
      {R"(end="infinity")", "Bad end"},      {R"(end="2e9")", "Bad end"},
      {R"(speed="2" end="nan")", "Bad end"}, {R"(offset="5" end="-inf")", "Bad end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    EXPECT_EQ(call(*control, "<r id=\"" + hex + "\" " + c.attributes + "/>").error, c.error);
  }
  EXPECT_TRUE(streams.plays.empty());
  // A refused request does not count as a keep-alive either, so it cannot prolong the stream.
  EXPECT_EQ(streams.stream(id).keep_alives, 0);
}

TEST_F(StreamControlTest, IdsThatNameNoStream) {
  // Control and stop tell an id that is absent, zero or unreadable from one that is merely
  // unknown. Status gives the same answer to all of them. "12345" is read as hexadecimal, 74565.
  const struct {
    const char* request;
    const char* control_and_stop;
  } cases[] = {
      {"<r/>", "Bad ID"},
      {R"(<r id="0"/>)", "Bad ID"},
      {R"(<r id="xyz"/>)", "Bad ID"},
      {R"(<r id=""/>)", "Bad ID"},
      {R"(<r id="12345"/>)", "No such stream"},
  };
  // One stream exists, so that a handler acting on whatever stream it finds would show up in the
  // checks after the loop.
  streams.add_stream();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(call(*control, c.request).error, c.control_and_stop);
    EXPECT_EQ(call(*stop, c.request).error, c.control_and_stop);
    EXPECT_EQ(call(*status, c.request).error, "No such stream");
  }
  EXPECT_TRUE(streams.plays.empty());
  EXPECT_EQ(streams.streams.size(), 1u);
}

// Status only reads: polling it must not hold open a stream that its client has abandoned.
TEST_F(StreamControlTest, StatusAnswersTheStreamsElementWithoutKeepingItAlive) {
  std::uint64_t id = streams.add_stream();
  const std::string hex = Torvex::Text::i64tox(id);
  Answer answer = call(*status, "<r id=\"" + hex + "\"/>");
  ASSERT_EQ(answer.error, "");
  EXPECT_EQ(answer.response->name, "hv:stream-status-response");
  EXPECT_EQ(answer.response->get_child("hv:stream").get_attr("id"), hex);
  EXPECT_EQ(streams.stream(id).keep_alives, 0);
  EXPECT_EQ(log.count("External stream status request for stream ID " + hex, 3), 1);
  EXPECT_EQ(call(*status, R"(<r id="abc"/>)").error, "No such stream");
  EXPECT_EQ(log.count("External stream status request for unknown stream ID abc", 1), 1);
}

// The first stop takes the stream out of the running ones, so a repeat with the same id is
// answered as for an unknown stream and not as a second success.
TEST_F(StreamControlTest, StopStopsAnyStreamOnce) {
  std::uint64_t id = streams.add_stream();
  const std::string hex = Torvex::Text::i64tox(id);
  EXPECT_EQ(call(*stop, "<r id=\"" + hex + "\"/>").error, "");
  EXPECT_FALSE(streams.running(id));
  EXPECT_EQ(log.count("External stream stop request for stream " + hex, 3), 1);
  EXPECT_EQ(call(*stop, "<r id=\"" + hex + "\"/>").error, "No such stream");
  EXPECT_EQ(log.count("External stream stop request for unknown stream " + hex, 1), 1);
}

}  // namespace
