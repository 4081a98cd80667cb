/*
 * Tests how bus messages are built, written out and read back, for plain messages and for the
 * fault and subscription kinds made on top of them. A message starts either from its parts
 * (subject, body, reply flag, reference) or from received text, and most tests take the text of a
 * built message into a second one to see what a receiver would get. Received text is parsed into a
 * SOAP envelope whose routing block and body the getters read; the text itself is kept until the
 * envelope is modified. Bad input shows up as log lines and empty values, so the tests for it
 * check both.
 */
#include "messaging/tessel/message.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "foundation/log/message.h"
#include "messaging/soap/namespaces.h"
#include "messaging/tessel/fault_message.h"
#include "messaging/tessel/subscription_message.h"
#include "support/log_capture.h"
#include "support/soap_envelopes.h"

namespace Torvex::Tessel {
namespace {

using Torvex::SOAP::Fault;
using Torvex::Tessel::FaultMessage;
using Torvex::Tessel::Message;
using Torvex::Tessel::SubscriptionMessage;
using Torvex::XML::Element;
using Operation = SubscriptionMessage::Operation;

using TestSupport::SOAP11;
using TestSupport::SOAP12;
const std::string BUS = Torvex::Tessel::NAMESPACE;
const std::string NEXT = Torvex::SOAP::ROLE_NEXT_URI;

std::unique_ptr<Element> element(const std::string& name) { return std::make_unique<Element>(name); }

// A received message as another participant might write it.
std::string received(const std::string& routing_attributes, const std::string& body,
                     const std::string& envelope_ns = SOAP12) {
  // The prefixes s and bus differ on purpose from the env and x that built messages use. A reader
  // that matched prefixes instead of namespaces would find no routing block here.
  return "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"" + envelope_ns + "\" xmlns:bus=\"" + BUS +
         "\"><s:Header><bus:routing s:mustUnderstand=\"true\" " + routing_attributes + "/></s:Header><s:Body>" + body +
         "</s:Body></s:Envelope>";
}

TEST(TesselMessageTest, ABuiltMessagePrintsTheRoutingBlockInNameOrder) {
  Message message("halvern.test", element("hv:thing"), false, "");
  // The id differs from message to message, so it is read first and spliced into the expected text
  // below.
  const std::string id = message.get_id();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  // The whole text is compared, so indentation and attribute order count: env:mustUnderstand,
  // env:relay, env:role, x:id, x:subject. With rsvp false and an empty ref, neither attribute may
  // appear.
  EXPECT_EQ(message.get_text(),
            "<?xml version=\"1.0\"?>\n"
            "<env:Envelope xmlns:env=\"" +
                SOAP12 + "\" xmlns:x=\"" + BUS +
                "\">\n"
                "  <env:Header>\n"
                "    <x:routing env:mustUnderstand=\"true\" env:relay=\"true\" env:role=\"" +
                NEXT + "\" x:id=\"" + id +
                "\" x:subject=\"halvern.test\"/>\n"
                "  </env:Header>\n"
                "  <env:Body>\n"
                "    <hv:thing/>\n"
                "  </env:Body>\n"
                "</env:Envelope>\n");
  EXPECT_FALSE(message.get_rsvp());
  EXPECT_EQ(message.get_ref(), "");
}

TEST(TesselMessageTest, EveryMessageGetsItsOwnId) {
  Message first("s", element("a"), false, "");
  Message second("s", element("a"), false, "");
  EXPECT_NE(first.get_id(), second.get_id());
  EXPECT_TRUE(std::regex_match(second.get_id(), std::regex("[0-9a-f]{32}")));
}

TEST(TesselMessageTest, RsvpAndRefAreWrittenOnlyWhenSet) {
  Message request("a.b.request", element("hv:q"), true, "");
  Message reply("a.b.response", element("hv:r"), false, request.get_id());
  const std::string routing = reply.get_routing().start_to_string();
  // The search string also fixes the neighbours. In name order x:rsvp would stand between x:ref
  // and x:subject, so finding these two side by side already shows that no rsvp was written.
  EXPECT_NE(routing.find(" x:ref=\"" + request.get_id() + "\" x:subject=\"a.b.response\""), std::string::npos)
      << routing;
  EXPECT_EQ(routing.find("x:rsvp"), std::string::npos);
  EXPECT_TRUE(request.get_rsvp());
  EXPECT_EQ(request.get_routing().get_attr("x:rsvp"), "true");
  // An empty ref leaves the attribute out altogether; it is not written as an empty string.
  EXPECT_FALSE(request.get_routing().has_attr("x:ref"));

  // Read back from text, as the receiver sees them.
  Message heard(reply.get_text());
  EXPECT_EQ(heard.get_ref(), request.get_id());
  EXPECT_EQ(heard.get_subject(), "a.b.response");
  EXPECT_EQ(heard.get_body().name, "hv:r");
}

TEST(TesselMessageTest, ReceivedMessagesReadUnderTheirOwnPrefixes) {
  // The cases cover the spellings of rsvp: "yes" and "1" count as true, "false" and a missing
  // attribute as false. One case uses a SOAP 1.1 envelope, which must read the same way.
  const struct {
    const char* what;
    std::string text;
    bool rsvp;
  } cases[] = {
      {"1.2, rsvp yes",
       received("bus:id=\"i1\" bus:subject=\"a.b\" bus:ref=\"r1\" bus:rsvp=\"yes\"", "<p:doc xmlns:p=\"urn:p\"/>"),
       true},
      {"1.1, rsvp 1",
       received("bus:id=\"i1\" bus:subject=\"a.b\" bus:ref=\"r1\" bus:rsvp=\"1\"", "<p:doc xmlns:p=\"urn:p\"/>",
                SOAP11),
       true},
      {"rsvp false",
       received("bus:id=\"i1\" bus:subject=\"a.b\" bus:ref=\"r1\" bus:rsvp=\"false\"", "<p:doc xmlns:p=\"urn:p\"/>"),
       false},
      {"no rsvp", received("bus:id=\"i1\" bus:subject=\"a.b\" bus:ref=\"r1\"", "<p:doc xmlns:p=\"urn:p\"/>"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Message message(c.text);
    EXPECT_EQ(message.get_id(), "i1");
    EXPECT_EQ(message.get_subject(), "a.b");
    EXPECT_EQ(message.get_ref(), "r1");
    EXPECT_EQ(message.get_rsvp(), c.rsvp);
    // The sender wrote bus:routing, yet it reads as x:routing, because the bus namespace is mapped
    // to a fixed prefix. The namespace urn:p has no such mapping at this point, so the body keeps
    // the sender's p.
    EXPECT_EQ(message.get_routing().name, "x:routing");
    EXPECT_EQ(message.get_body().name, "p:doc");
    EXPECT_EQ(message.get_body("p:doc").name, "p:doc");
    // A body asked for under a name it does not have gives the shared Element::none, not a null
    // pointer. The addresses are compared because the identity of that object is what marks
    // "nothing there".
    EXPECT_EQ(&message.get_body("x:doc"), &Element::none);
    // A reader that knows the document's namespace reads it under its own
    // prefix, even after a first parse.
    message.fix_namespace("urn:p", "hv");
    EXPECT_EQ(message.get_body().name, "hv:doc");
    // Remapping a namespace must not lose the routing data that was read before it.
    EXPECT_EQ(message.get_subject(), "a.b");
  }
}

TEST(TesselMessageTest, TextThatIsNoEnvelopeIsLoggedOnceAndReadsEmpty) {
  // The capture has to exist before the message does, so that no line is missed whenever parsing
  // happens.
  TestSupport::LogCapture log;
  Message message("<not-soap/>");
  EXPECT_EQ(message.get_subject(), "");
  EXPECT_EQ(message.get_id(), "");
  EXPECT_EQ(message.get_ref(), "");
  EXPECT_FALSE(message.get_rsvp());
  EXPECT_EQ(&message.get_body(), &Element::none);
  EXPECT_NE(message.get_soap(), nullptr);
  // Several getters have run by now. A count of one shows that a failed parse is remembered and
  // not tried again by the next getter.
  EXPECT_EQ(log.count("Tessel:: Can't parse incoming SOAP message", Torvex::Log::ERROR), 1);
  EXPECT_EQ(log.count("Incorrect SOAP envelope: not-soap", Torvex::Log::ERROR), 1);
  // Text that could not be parsed is still handed back unchanged.
  EXPECT_EQ(message.get_text(), "<not-soap/>");
}

TEST(TesselMessageTest, ReceivedTextIsKeptUntilTheMessageIsModified) {
  const std::string text = received("bus:id=\"i1\" bus:subject=\"a.b\"", "<p:doc xmlns:p=\"urn:p\"/>");
  Message message(text);
  EXPECT_EQ(message.get_subject(), "a.b");
  // Reading alone must not regenerate the text: the sender's prefixes and layout come back byte
  // for byte, although the subject has already been parsed out of it.
  EXPECT_EQ(message.get_text(), text);

  // Asking for the envelope through modify_soap is what makes the kept text stale. The next
  // get_text writes the envelope out anew, with the change in it.
  message.modify_soap()->get_body().set_attr("changed", "yes");
  const std::string regenerated = message.get_text();
  EXPECT_NE(regenerated, text);
  EXPECT_NE(regenerated.find("changed=\"yes\""), std::string::npos);

  // New text must also replace the parsed envelope. If the old one survived, the body would still
  // show the changed attribute.
  message.set_text(text);
  EXPECT_FALSE(message.get_body().has_attr("changed"));
}

TEST(TesselMessageTest, BodiesComeFromElementsTextOrAWrappedEnvelope) {
  Element original("hv:doc");
  original.set_attr("a", "1");
  original.add("hv:item", "x & y");
  Message copied("s", original, false, "");
  // Changing the original after construction shows that the message holds a copy of the element:
  // its attribute stays at 1.
  original.set_attr("a", "2");
  EXPECT_EQ(copied.get_body().get_attr("a"), "1");
  EXPECT_EQ(copied.get_body().get_child("hv:item").content, "x & y");
  // A bare ampersand is not well-formed XML, so the content survives this round trip only if it is
  // escaped on writing and unescaped on reading.
  EXPECT_EQ(Message(copied.get_text()).get_body().get_child("hv:item").content, "x & y");

  Message from_text("s", std::string("<hv:doc n=\"3\"><hv:a/></hv:doc>"), false, "");
  EXPECT_EQ(from_text.get_body().get_attr("n"), "3");

  // This envelope has a body and no routing block. The message takes ownership of it and adds
  // subject, rsvp and ref itself, which the copy read from text then confirms.
  auto soap = std::make_unique<Torvex::SOAP::Message>(SOAP12);
  soap->add_body(element("hv:wrapped"));
  Message wrapped("w.s", std::move(soap), true, "r");
  EXPECT_EQ(wrapped.get_body().name, "hv:wrapped");
  Message heard(wrapped.get_text());
  EXPECT_EQ(heard.get_subject(), "w.s");
  EXPECT_TRUE(heard.get_rsvp());
  EXPECT_EQ(heard.get_ref(), "r");
}

TEST(TesselMessageTest, BodyTextThatDoesNotParseLeavesNoBody) {
  TestSupport::LogCapture log;
  Message message("s", std::string("<unclosed>"), false, "");
  EXPECT_EQ(&message.get_body(), &Element::none);
  // A body that fails to parse does not spoil the rest: the routing block is still filled in.
  EXPECT_EQ(message.get_subject(), "s");
  const auto lines = log.lines();
  // Other lines may come first, so the checks look at the last two. This assertion also guards the
  // index below, since size() - 2 would wrap around on a shorter list.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].text, "Tessel Message creation: can't parse supplied body text:");
  EXPECT_EQ(lines.back().text, "<unclosed>");
}

TEST(TesselFaultMessageTest, AFaultReplyCarriesTheFaultAndTheRequestsId) {
  FaultMessage fault("1234", Fault::Code::CODE_SENDER, "No such stream");
  EXPECT_EQ(fault.get_subject(), "tessel.fault");
  EXPECT_EQ(fault.get_ref(), "1234");
  EXPECT_FALSE(fault.get_rsvp());
  EXPECT_EQ(fault.get_body().name, "env:Fault");
  ASSERT_NE(fault.get_fault(), nullptr);
  std::ostringstream text;
  text << fault;
  EXPECT_EQ(text.str(), "SOAP Fault: No such stream (env:Sender)");

  Message heard(fault.get_text());
  // Built from a received message, the fault takes its code and reason out of the body, and its
  // ref from the routing block.
  FaultMessage read(heard);
  EXPECT_EQ(read.code, Fault::Code::CODE_SENDER);
  EXPECT_EQ(read.reason, "No such stream");
  EXPECT_EQ(read.get_ref(), "1234");
  ASSERT_NE(read.get_fault(), nullptr);
}

TEST(TesselFaultMessageTest, RepliesThatAreNoFaultReadAsUnknown) {
  Message ok("tessel.ok", element("x:ok"), false, "1234");
  FaultMessage read(ok);
  EXPECT_EQ(read.code, Fault::Code::CODE_UNKNOWN);
  EXPECT_EQ(read.reason, "");
  EXPECT_EQ(read.get_fault(), nullptr);
  std::ostringstream text;
  text << read;
  // The two spaces are right: the empty reason stands between the colon's space and the one before
  // the bracket.
  EXPECT_EQ(text.str(), "SOAP Fault:  (UNKNOWN!)");

  TestSupport::LogCapture log;
  Message garbage("garbage");
  FaultMessage unreadable(garbage);
  EXPECT_EQ(unreadable.code, Fault::Code::CODE_UNKNOWN);
  EXPECT_EQ(unreadable.get_fault(), nullptr);
}

TEST(TesselSubscriptionMessageTest, JoinsAndLeavesAskForAReply) {
  // The operation given and the one read back are separate columns because they can differ: ERROR
  // is written as a leave, so the receiver reads LEAVE.
  const struct {
    Operation operation;
    const char* subject;
    const char* body;
    Operation read;
    const char* printed;
  } cases[] = {
      {Operation::JOIN, "tessel.subscription.join", "x:join", Operation::JOIN, "Join (a.*)"},
      {Operation::LEAVE, "tessel.subscription.leave", "x:leave", Operation::LEAVE, "Leave (a.*)"},
      {Operation::ERROR, "tessel.subscription.leave", "x:leave", Operation::LEAVE, "Leave (a.*)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    SubscriptionMessage message(c.operation, "a.*");
    EXPECT_EQ(message.get_subject(), c.subject);
    EXPECT_TRUE(message.get_rsvp());
    EXPECT_EQ(message.get_ref(), "");
    EXPECT_EQ(message.get_body().name, c.body);
    EXPECT_EQ(message.get_body().get_attr("subject"), "a.*");

    Message heard(message.get_text());
    SubscriptionMessage read(heard);
    EXPECT_EQ(read.operation, c.read);
    EXPECT_EQ(read.subject, "a.*");
    std::ostringstream text;
    text << read;
    EXPECT_EQ(text.str(), c.printed);
  }
}

TEST(TesselSubscriptionMessageTest, ReadsDefaultsAndRefusesOtherDocuments) {
  Message bare(received("bus:id=\"i\" bus:subject=\"tessel.subscription.join\"", "<bus:join/>"));
  // A join without a subject attribute stands for the pattern "*".
  EXPECT_EQ(SubscriptionMessage(bare).subject, "*");

  TestSupport::LogCapture log;
  Message other(received("bus:id=\"i\" bus:subject=\"tessel.subscription.join\"", "<bus:other subject=\"q\"/>"));
  SubscriptionMessage read(other);
  EXPECT_EQ(read.operation, Operation::ERROR);
  EXPECT_TRUE(log.contains("Unknown XML in subscription message:", Torvex::Log::ERROR));
  std::ostringstream text;
  text << read;
  // The element is refused, but its subject attribute is read all the same, so the printed text
  // can still say which pattern was meant.
  EXPECT_EQ(text.str(), "Problem in subscription handling (q)");
}

}  // namespace

}  // namespace Torvex::Tessel
