// The server control message handlers on a server that records what it is
// asked to do, and the registration of the whole family.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/handler_fixture.h"
#include "control/mh_server_control.h"
#include "control/mh_server_status.h"
#include "core/server.h"
#include "foundation/init/sequence.h"

namespace {

using namespace HandlerTest;
using Halvern::Streamer::MH_ServerControl;
using Halvern::Streamer::MH_ServerStatus;
using Strings = std::vector<std::string>;

// Sends request documents to a status handler and a control handler, then compares what comes
// back: the reply element, the error text, the calls the server recorded and the lines logged. The
// tests are tables of requests run against one fixture, so what accumulates there is cleared
// before each row. The registration test stands apart: it uses no fixture and asks the
// process-wide registry for handlers once the init sequence has run.
class ServerHandlersTest : public HandlerFixture {
protected:
  // The names of the reply's children, in order.
  static Strings children(const Element& element) {
    Strings names;
    for (const Element* child : element.children) names.push_back(child->name);
    return names;
  }

  // Both handlers are made by member initialisers, which run after the HandlerFixture base is
  // constructed, so whatever make() uses from the base already exists.
  std::unique_ptr<MH_ServerStatus> status = make<MH_ServerStatus>("server-status");
  std::unique_ptr<MH_ServerControl> control = make<MH_ServerControl>("server-control");
};

TEST_F(ServerHandlersTest, StatusHasTheStreamsBeforeTheAdmissionStateOnlyWhenAskedFor) {
  streams.add_stream();
  streams.add_stream();
  // The attribute decides the reply: absent or false gives the admission state alone, while yes,
  // True and 1 put the streams in front of it. The reply names are compared as whole vectors, so a
  // swapped order fails as surely as a missing child.
  const struct {
    const char* request;
    Strings reply;
    const char* logged;
  } cases[] = {
      {"<r/>", {"hv:admission"}, "External server status request"},
      {R"(<r streams="false"/>)", {"hv:admission"}, "External server status request"},
      {R"(<r streams=""/>)", {"hv:admission"}, "External server status request"},
      {R"(<r streams="yes"/>)", {"hv:streams", "hv:admission"}, "External server status request, including streams"},
      {R"(<r streams="True"/>)", {"hv:streams", "hv:admission"}, "External server status request, including streams"},
      {R"(<r streams="1"/>)", {"hv:streams", "hv:admission"}, "External server status request, including streams"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    log.clear();
    Answer answer = call(*status, c.request);
    EXPECT_EQ(answer.error, "");
    EXPECT_EQ(answer.response->name, "hv:server-status-response");
    EXPECT_EQ(children(*answer.response), c.reply);
    EXPECT_EQ(lines(c.logged, 3), 1);
  }
  // The y spelling is not in the table. Both streams added at the top must be listed, so the reply
  // holds two hv:stream entries.
  Answer answer = call(*status, R"(<r streams="y"/>)");
  EXPECT_EQ(answer.response->get_child("hv:streams").get_children("hv:stream").size(), 2u);
}

TEST_F(ServerHandlersTest, ControlDoesTheFirstOfShutdownTotalReloadOrItsPartialReloads) {
  server.add_controller("rtsp");
  server.add_controller("permanent");
  // Each row gives the calls that must reach the server, in order. In the directory row the
  // request names permanent, the directory, then rtsp; the directory still goes first and the
  // controllers keep their request order. An unknown id ends the run without undoing earlier
  // reloads: rtsp stays reloaded when RTSP follows it, which also shows that ids match by case.
  const struct {
    const char* what;
    const char* children;
    Strings calls;
    const char* error;
  } cases[] = {
      {"nothing", "", {}, ""},
      {"shutdown before all", "<hv:reload/><hv:shutdown/><hv:reload-directory/>", {"shutdown"}, ""},
      {"total reload before partial ones", R"(<hv:reload-controller id="rtsp"/><hv:reload/>)", {"reconfigure"}, ""},
      {"directory, then controllers in order",
       R"(<hv:reload-controller id="permanent"/><hv:reload-directory/><hv:reload-controller id="rtsp"/>)",
       {"reload-directory", "reload permanent", "reload rtsp"},
       ""},
      {"stops at the first unknown controller",
       R"(<hv:reload-directory/><hv:reload-controller id="nope"/><hv:reload-controller id="rtsp"/>)",
       {"reload-directory"},
       "No such controller"},
      {"reloads those before an unknown one",
       R"(<hv:reload-controller id="rtsp"/><hv:reload-controller id="RTSP"/>)",
       {"reload rtsp"},
       "No such controller"},
      {"commands under another prefix are no commands", "<x:shutdown/><reload/>", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Recorded calls pile up across rows; without this the shutdown of one row would still stand
    // before the reconfigure of the next.
    server.calls.clear();
    log.clear();
    EXPECT_EQ(call(*control, std::string("<r>") + c.children + "</r>").error, c.error);
    EXPECT_EQ(server.calls, c.calls);
    // The request itself is logged exactly once whatever the outcome, also when a controller is
    // unknown or no command is recognised.
    EXPECT_EQ(lines("External server control request", 3), 1);
  }
}

TEST_F(ServerHandlersTest, ControlLogsEachCommand) {
  // The last row leaves out the id, so the name is blank in both texts: hence the two spaces after
  // "Reload of" and the space ending the error line. The request is logged even though the reload
  // then fails.
  const struct {
    const char* children;
    Strings summary;
    const char* error_line;
  } cases[] = {
      {"<hv:shutdown/>", {"Shutdown requested from external message"}, nullptr},
      {"<hv:reload/>", {"Total reload requested from external message"}, nullptr},
      {"<hv:reload-directory/>", {"Directory reload requested from external message"}, nullptr},
      {"<hv:reload-controller/>",
       {"Reload of  controller requested from external message"},
       "Reload requested for unknown controller "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.children);
    log.clear();
    call(*control, std::string("<r>") + c.children + "</r>");
    for (const std::string& line : c.summary) EXPECT_EQ(lines(line, 2), 1) << line;
    // A null error_line means the row makes no claim about errors; it does not check that none was
    // logged.
    if (c.error_line) {
      EXPECT_EQ(lines(c.error_line, 1), 1);
    }
  }
}

// Every handler of the family is made by its factory name with its document
// and reply form; a wrong name or form would leave it unreachable or answered
// with the wrong element.
TEST(ControlHandlerRegistration, EachFactoryNameMakesItsHandler) {
  // Has to come before the first registry lookup below.
  Torvex::Init::Sequence::run();
  const struct {
    const char* name;
    bool complex_response;
  } family[] = {
      {"stream-start", true}, {"stream-control", false}, {"stream-status", true},
      {"stream-stop", false}, {"server-status", true},   {"server-control", false},
  };
  for (const auto& member : family) {
    SCOPED_TRACE(member.name);
    Element config(member.name);
    auto handler = Halvern::Streamer::server.message_broker.handler_registry.create(member.name, config);
    // Fatal, because the lines after it dereference the handler; members later in the table then
    // go unchecked.
    ASSERT_TRUE(handler);
    EXPECT_EQ(handler->name, member.name);
    EXPECT_EQ(handler->document, member.name);
    EXPECT_EQ(handler->complex_response, member.complex_response);
    EXPECT_EQ(handler->prefix, "hv");
    EXPECT_EQ(handler->ns, Halvern::Streamer::XML_NAMESPACE);
  }
}

}  // namespace
