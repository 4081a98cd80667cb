/*
 * Checks that the filter admits a stream only when a verification service on the message bus says
 * so. The fixture holds one request with two destinations; each test scripts the service's reply,
 * calls check and compares the result with the log. The filter is never handed the bus: it finds
 * whichever PublishedBus exists at the time of the check. Faults, unexpected replies, a missing
 * bus and silence must all end in FORBIDDEN.
 */
#include "policy/external_filter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/stream_controller.h"
#include "foundation/log/message.h"
#include "messaging/tessel/message.h"
#include "support/fake_io.h"
#include "support/log_capture.h"
#include "support/published_bus.h"
#include "support/xml_text.h"

// The external admission filter against a scripted verification service on
// the test bus.
namespace Halvern::Streamer {
namespace {

using TestSupport::BusServer;
using TestSupport::PublishedBus;
using Torvex::Net::EndPoint;
using Torvex::Net::IPAddress;

using Torvex::Log::ERROR;
// The subject the scripted service answers to, and the one the sent request must carry.
constexpr const char* VERIFY_ASK = "halvern.stream.verify.request";

// The request points at the fixture's own controller, which is built from controller_element;
// members are initialised in the order declared, so the element has to stay above the controller.
class ExternalFilterTest : public ::testing::Test {
protected:
  ExternalFilterTest() {
    request.controller = &controller;
    request.asset_id = "films/a.ts";
    request.output_id = "udp-out";
    request.destinations = {{EndPoint(IPAddress("10.0.0.1"), 5000), -1}, {EndPoint(IPAddress("10.0.0.2"), 6000), -1}};
  }

  // The id given here is the name by which the log lines refer to the filter.
  std::unique_ptr<ExternalFilter> make() {
    auto element = TestSupport::parse_xml("<external id='verify'/>");
    return std::make_unique<ExternalFilter>(FilterSetup{*element, streams});
  }

  TestSupport::LogCapture log;
  TestSupport::NoStreams streams;
  std::unique_ptr<Torvex::XML::Element> controller_element = TestSupport::parse_xml("<rtsp/>");
  StreamController controller{*controller_element};
  StreamRequest request;
};

TEST_F(ExternalFilterTest, OnlyAnOkAdmits) {
  // One row for each kind of reply. The last is a well-formed answer under a different subject,
  // which must not pass for consent even though its body says yes.
  struct Case {
    std::string what;
    PublishedBus::Reply reply;
    AdmissionResult result;
    std::string logged;  // by the bus client
  } cases[] = {
      {"ok", [](Torvex::Tessel::Message& r) { return BusServer::ok_reply(r); }, AdmissionResult::ADMITTED, ""},
      {"a fault",
       [](Torvex::Tessel::Message& r) {
         return BusServer::fault_reply(r, Torvex::SOAP::Fault::Code::CODE_SENDER, "Not entitled");
       },
       AdmissionResult::FORBIDDEN, "SOAP Fault: Not entitled (env:Sender)"},
      {"another subject",
       PublishedBus::with("halvern.stream.verify.response", "<hv:yes xmlns:hv='urn:halvern:sorvend'/>"),
       AdmissionResult::FORBIDDEN, "Weird response received:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new bus for each row, so that no earlier scripted reply is left over.
    PublishedBus bus;
    bus.answer(VERIFY_ASK, c.reply);
    auto filter = make();
    // Drops what making the filter logged, leaving only the lines of the check.
    log.clear();
    EXPECT_EQ(filter->check(7, request, 0), c.result);
    if (c.result == AdmissionResult::ADMITTED) {
      EXPECT_TRUE(log.contains("Stream 7 passed check for 'verify'", Torvex::Log::DETAIL));
      EXPECT_EQ(log.count("", ERROR), 0);
    } else {
      // A refusal is logged twice over: the bus client gives the cause, then the filter names the
      // stream, the controller, the asset and each destination.
      EXPECT_TRUE(log.contains(c.logged, ERROR));
      EXPECT_TRUE(log.contains("Stream 7 failed external check for rtsp playing films/a.ts", ERROR));
      EXPECT_TRUE(log.contains(" - destination 10.0.0.1:5000", ERROR));
      EXPECT_TRUE(log.contains(" - destination 10.0.0.2:6000", ERROR));
    }
  }
}

TEST_F(ExternalFilterTest, TheRequestNamesTheStreamAndEveryDestination) {
  PublishedBus bus;
  bus.answer(VERIFY_ASK, [](Torvex::Tessel::Message& r) { return BusServer::ok_reply(r); });
  auto filter = make();
  // Logged while the filter is made, so the log must not be cleared before this.
  EXPECT_TRUE(log.contains("External Tessel filter 'verify'", Torvex::Log::SUMMARY));
  ASSERT_EQ(filter->check(1, request, 0), AdmissionResult::ADMITTED);

  // The request is parsed again from the text the service received, which tests what was really
  // sent and not what the filter meant to send.
  Torvex::Tessel::Message sent(bus.last_request());
  // Ties the hv prefix to the namespace, so the lookups below do not depend on the prefix the
  // sender chose.
  sent.fix_namespace("urn:halvern:sorvend", "hv");
  EXPECT_EQ(sent.get_subject(), VERIFY_ASK);
  EXPECT_TRUE(sent.get_rsvp());
  EXPECT_EQ(sent.get_ref(), "");
  Torvex::XML::Element& document = sent.get_body("hv:stream-verify-request");
  EXPECT_EQ(document.get_attr("asset"), "films/a.ts");
  EXPECT_EQ(document.get_attr("output"), "udp-out");
  EXPECT_EQ(document.get_attr("controller"), "rtsp");
  std::vector<std::string> destinations;
  for (const Torvex::XML::Element* d : document.get_children("hv:destination"))
    destinations.push_back(d->get_attr("address") + ":" + d->get_attr("port"));
  // Comparing whole vectors also fixes the order: destinations go out as the request lists them.
  EXPECT_EQ(destinations, (std::vector<std::string>{"10.0.0.1:5000", "10.0.0.2:6000"}));

  // Without destinations the service's answer alone decides.
  request.destinations.clear();
  EXPECT_EQ(filter->check(2, request, 0), AdmissionResult::ADMITTED);
  // The last request is now that of the second check; its body must have no child elements.
  Torvex::Tessel::Message bare(bus.last_request());
  EXPECT_TRUE(bare.get_body().children.empty());
}

TEST_F(ExternalFilterTest, WithoutABusOrAnAnswerItFailsSafe) {
  // One filter serves all three checks while buses come and go, so it must look for the bus at
  // each check and not hold on to one from when it was made.
  auto filter = make();
  log.clear();
  EXPECT_EQ(filter->check(3, request, 0), AdmissionResult::FORBIDDEN);
  EXPECT_TRUE(log.contains("External access control configured but no Tessel available - failing safe", ERROR));
  EXPECT_TRUE(log.contains("(you need to configure a 'soap' controller)", Torvex::Log::DETAIL));

  {
    // The block ends this bus's life before the silent one is created.
    PublishedBus no_host(PublishedBus::Kind::NO_HOST);
    log.clear();
    EXPECT_EQ(filter->check(4, request, 0), AdmissionResult::FORBIDDEN);
    EXPECT_TRUE(log.contains("Stream 4 failed external check for rtsp playing films/a.ts", ERROR));
    // With a bus present but no host, the refusal takes the ordinary path, and the message for a
    // missing bus must not appear.
    EXPECT_FALSE(log.contains("failing safe"));
  }

  // A service that never answers refuses once the reply time-out has passed.
  PublishedBus silent(PublishedBus::Kind::CONNECTED, 0.3);
  silent.answer(VERIFY_ASK, [](Torvex::Tessel::Message&) { return std::string(); });
  log.clear();
  EXPECT_EQ(filter->check(5, request, 0), AdmissionResult::FORBIDDEN);
  // Shows that the request did reach the service, so the refusal comes from the missing reply and
  // not from a failed send.
  EXPECT_NE(silent.last_request(), "");
  EXPECT_TRUE(log.contains("Stream 5 failed external check for rtsp playing films/a.ts", ERROR));
}

}  // namespace
}  // namespace Halvern::Streamer
