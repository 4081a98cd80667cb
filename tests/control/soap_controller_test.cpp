// The SOAP controller: its transports, and the stream notifications it
// builds for the bus.
#include "control/soap_controller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>

#include "control/rtsp_fixture.h"
#include "core/server.h"
#include "core/xml_namespace.h"
#include "foundation/init/sequence.h"
#include "foundation/text/numbers.h"
#include "support/bus_server.h"
#include "support/log_capture.h"
#include "support/sorvend_process.h"
#include "support/xml_text.h"

namespace {

using Halvern::Streamer::SOAPController;
using Halvern::Streamer::StreamNotification;
using Halvern::Streamer::StreamRequest;
using Torvex::XML::Element;

// Checks a SOAP controller from its configuration to its messages: which transports it adds to the
// broker, when notify() announces a stream event, what reaches a bus, and the exact message built
// for an event. Most tests build a controller from an XML string and then look at the shared
// broker, the log or the process-wide server object. The message tests call the static
// make_notification() directly and need no bus. The last test makes the controller through the
// registry instead.
const std::string NS = Halvern::Streamer::XML_NAMESPACE;

class SOAPControllerTest : public ::testing::Test {
protected:
  // The fixture keeps the parsed element because the controller is constructed from a reference to
  // it. There is room for one only: a second call destroys the element parsed by the first.
  std::unique_ptr<SOAPController> make(const std::string& xml) {
    config = TestSupport::parse_xml(xml);
    return std::make_unique<SOAPController>(*config, streams, broker, Torvex::SOAP::HTTPTransportServer::TLS{});
  }
  // Runs after the test body has returned, so controllers held in its local variables are
  // destroyed before the broker shuts down.
  void TearDown() override { broker.shutdown(); }

  TestSupport::LogCapture log;
  RTSPTest::FakeStreamAccess streams;
  Torvex::Message::Broker broker;
  std::unique_ptr<Element> config;
};

TEST_F(SOAPControllerTest, TheHttpChildMakesTheSoapServerAndTransport) {
  const int port = TestSupport::free_port(SOCK_STREAM);
  auto controller = make("<soap><http><server address=\"127.0.0.1\" port=\"" + std::to_string(port) +
                         "\"/></http><tessel><server host=\"\"/></tessel></soap>");
  // Fatal, since the next line calls through this pointer.
  ASSERT_NE(controller->get_http_server(), nullptr);
  EXPECT_NE(controller->get_http_server()->get_server(), nullptr);
  EXPECT_EQ(broker.get_transports().count("soap"), 1u);
  EXPECT_EQ(broker.get_transports().count("tessel"), 0u);
  EXPECT_EQ(controller->get_id(), "soap");

  // Without an http child there is no HTTP server, and the id attribute replaces the id "soap"
  // that the first controller got without one.
  auto bare = make("<soap id=\"ops\"/>");
  EXPECT_EQ(bare->get_http_server(), nullptr);
  EXPECT_EQ(bare->get_id(), "ops");
}

TEST_F(SOAPControllerTest, NotificationsAreAnnouncedOnlyWhenEnabled) {
  const std::uint64_t id = streams.add_stream();
  // Only the row with "yes" announces. "1" does not enable notifications, although the streams
  // attribute of a server status request accepts it.
  const struct {
    const char* xml;
    bool announced;
  } cases[] = {
      {"<soap/>", false},
      {"<soap><tessel><notifications enabled=\"no\"/></tessel></soap>", false},
      {"<soap><tessel><notifications enabled=\"1\"/></tessel></soap>", false},
      {"<soap><tessel><notifications enabled=\"yes\"/></tessel></soap>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    log.clear();
    // The controller is a temporary that lives to the end of this statement, so it is already
    // destroyed when the log is read. No bus is configured here; the log line alone shows the
    // announcement.
    make(c.xml)->notify({StreamNotification::ENDED, id});
    EXPECT_EQ(log.count("Sending Tessel stream ended notification for stream " + Torvex::Text::i64tox(id), 3),
              c.announced ? 1 : 0);
  }
}

// With a bus, the controller publishes its interface to the server and
// announces on the bus; its destruction withdraws the interface first.
TEST_F(SOAPControllerTest, NotificationsReachTheBusAndTheInterfaceIsWithdrawnOnDestruction) {
  // Declared before the controller so that it is listening when the controller is given its port,
  // and is destroyed after it.
  TestSupport::BusServer bus;
  const std::uint64_t id = streams.add_stream();
  auto controller = make("<soap><tessel><server host=\"127.0.0.1\" port=\"" + std::to_string(bus.port()) +
                         "\"/><notifications enabled=\"yes\"/></tessel></soap>");
  ASSERT_NE(Halvern::Streamer::server.tessel_interface.get(), nullptr);
  EXPECT_EQ(broker.get_transports().count("tessel"), 1u);
  controller->notify({StreamNotification::STARTED, id});
  // Waits for a frame to arrive before the subjects are read; reading them straight after notify()
  // could find none.
  ASSERT_TRUE(bus.wait_for_frames(1));
  const std::vector<std::string> subjects = bus.subjects();
  EXPECT_NE(std::find(subjects.begin(), subjects.end(), "halvern.stream.notify.started." + Torvex::Text::i64tox(id)),
            subjects.end());
  // Destroyed by hand so that the global pointer can be checked afterwards; it must be null once
  // the controller is gone.
  controller.reset();
  EXPECT_EQ(Halvern::Streamer::server.tessel_interface.get(), nullptr);
}

TEST_F(SOAPControllerTest, ANotificationCarriesTheStartRequestWhileItIsKnown) {
  Element soap_config("soap");
  SOAPController owner(soap_config, streams, broker, {});
  StreamRequest request;
  // Points at a local that the request does not own; owner is declared first and so outlives it.
  request.controller = &owner;
  request.asset_id = "film";
  request.output_id = "udp";
  request.destinations = {{{Torvex::Net::IPAddress("127.0.0.1"), 5004}, -1},
                          {{Torvex::Net::IPAddress("10.1.2.3"), 1}, -1}};

  // The id appears in lower-case hexadecimal without a prefix, in the subject and the body alike:
  // 0x1a2b becomes 1a2b.
  auto started = SOAPController::make_notification({StreamNotification::STARTED, 0x1a2b}, &request);
  EXPECT_EQ(started->get_subject(), "halvern.stream.notify.started.1a2b");
  EXPECT_FALSE(started->get_rsvp());
  EXPECT_EQ(started->get_ref(), "");
  // Compares the whole serialised text, so attribute order, indentation and the order of
  // destinations all count. The -1 paired with each destination does not appear; only address and
  // port do.
  EXPECT_EQ(started->get_body().to_string(),
            "<hv:stream-notification asset=\"film\" controller=\"soap\" event=\"started\" id=\"1a2b\" "
            "output=\"udp\" xmlns:hv=\"" +
                NS +
                "\">\n"
                "  <hv:destination address=\"127.0.0.1\" port=\"5004\"/>\n"
                "  <hv:destination address=\"10.1.2.3\" port=\"1\"/>\n"
                "</hv:stream-notification>\n");

  // With no request the message carries just the event and the id, with no asset, controller or
  // destinations. The value 7, cast to the type, matches no named event here and yields "?" in
  // both subject and body instead of failing.
  const struct {
    StreamNotification::Type type;
    std::uint64_t id;
    const char* subject;
    const char* event;
  } bare[] = {
      {StreamNotification::STOPPED, 0xff, "halvern.stream.notify.stopped.ff", "stopped"},
      {StreamNotification::ENDED, 1, "halvern.stream.notify.ended.1", "ended"},
      {StreamNotification::FAILED, 0x10, "halvern.stream.notify.failed.10", "failed"},
      {static_cast<StreamNotification::Type>(7), 2, "halvern.stream.notify.?.2", "?"},
  };
  for (const auto& c : bare) {
    SCOPED_TRACE(c.subject);
    auto message = SOAPController::make_notification({c.type, c.id}, nullptr);
    EXPECT_EQ(message->get_subject(), c.subject);
    Element& body = message->get_body();
    EXPECT_EQ(body.name, "hv:stream-notification");
    EXPECT_EQ(body.get_attr("event"), c.event);
    EXPECT_EQ(body.get_attr("id"), Torvex::Text::i64tox(c.id));
    EXPECT_FALSE(body.has_attr("controller"));
    EXPECT_FALSE(body.has_attr("asset"));
    EXPECT_TRUE(body.children.empty());
  }
}

TEST(SOAPControllerRegistration, TheSoapFactoryMakesTheController) {
  Torvex::Init::Sequence::run();
  Element config("soap");
  // Owns the controller made and, being declared after config, releases it before the element
  // goes.
  std::unique_ptr<Halvern::Streamer::StreamController> made(
      Halvern::Streamer::server.controller_registry.create("soap", config));
  // One check covers two failures: the cast gives null both when nothing was made and when the
  // object is of another class.
  EXPECT_NE(dynamic_cast<SOAPController*>(made.get()), nullptr);
}

}  // namespace
