/*
 * Connects several clients to one test bus server and checks who hears what: joined patterns,
 * scripted answers, replies to requests, and answers that are delayed or withheld. Messages are
 * sent as text, one to a frame, and the text received is parsed into a message again, so ids and
 * references are compared after a full round trip. A join or leave reads its own answer from the
 * same connection, so it has to be done while no other message is due there.
 */
#include "messaging/tessel/kvlp/client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messaging/tessel/fault_message.h"
#include "messaging/tessel/message.h"
#include "messaging/tessel/subscription_message.h"
#include "support/bus_server.h"
#include "support/wait.h"

// The bus client's framed transport against the test bus server: frames
// carry bus messages, and the server routes them as a bus does.
namespace Torvex::Tessel {
namespace {

using TestSupport::BusServer;
using Torvex::Tessel::Message;
using Torvex::Tessel::SubscriptionMessage;
using Torvex::Tessel::KVLP::Client;
using Received = Torvex::Tube::Client::Received;

// A KVLP client with message-level send and receive.
struct Participant {
  explicit Participant(BusServer& server) : client(server.address()) {}

  bool send(Message& message) {
    Torvex::Tube::Message frame;
    frame.tag = Torvex::Tessel::KVLP::TAG;
    frame.data = message.get_text();
    return client.send(frame);
  }

  // The next message's text; "" when nothing came within the time.
  std::string receive(double seconds = 10) {
    // Any outcome other than a frame gives the same empty text, so callers can't tell one kind of
    // failure from another.
    Torvex::Tube::Message frame;
    return client.wait_for(frame, seconds) == Received::FRAME ? frame.data : "";
  }

  // Joins a pattern; whether the bus said ok to this very join.
  bool join(const std::string& pattern) { return subscribe(SubscriptionMessage::Operation::JOIN, pattern); }
  bool leave(const std::string& pattern) { return subscribe(SubscriptionMessage::Operation::LEAVE, pattern); }

  // Takes the very next frame as the answer. An event arriving first would be used up here and
  // make the result false, as its reference would not match the request's id.
  bool subscribe(SubscriptionMessage::Operation operation, const std::string& pattern) {
    SubscriptionMessage request(operation, pattern);
    if (!send(request)) return false;
    Message reply(receive());
    return reply.get_subject() == "tessel.ok" && reply.get_ref() == request.get_id() && reply.get_body().name == "x:ok";
  }

  Client client;
};

// A new element for each call, since the message takes over ownership of its body.
std::unique_ptr<Torvex::XML::Element> body(const std::string& name) {
  return std::make_unique<Torvex::XML::Element>(name);
}

TEST(KVLPBusTest, JoinsAreAnsweredAndMessagesRoutedBySubject) {
  BusServer server;
  Participant listener(server), other(server), speaker(server);
  // The star covers more than one part of a subject: here it stands for "notify.ended.1a2b".
  ASSERT_TRUE(listener.join("halvern.stream.*"));
  ASSERT_TRUE(other.join("halvern.server.*"));
  EXPECT_EQ(server.subscriptions().size(), 2u);

  Message event("halvern.stream.notify.ended.1a2b", body("hv:stream-notification"), false, "");
  ASSERT_TRUE(speaker.send(event));
  Message heard(listener.receive());
  EXPECT_EQ(heard.get_subject(), "halvern.stream.notify.ended.1a2b");
  EXPECT_EQ(heard.get_id(), event.get_id());
  // Silence can only be shown by waiting. The listener already has the event, so a short wait is
  // enough.
  EXPECT_EQ(other.receive(0.2), "");

  // The leave is confirmed before the next event is sent, so the server has dropped the pattern by
  // the time it routes that event.
  ASSERT_TRUE(listener.leave("halvern.stream.*"));
  Message later("halvern.stream.notify.started.1", body("hv:stream-notification"), false, "");
  ASSERT_TRUE(speaker.send(later));
  EXPECT_EQ(listener.receive(0.2), "");
}

TEST(KVLPBusTest, ScriptedServicesAnswerTheRequesterOnly) {
  BusServer server;
  // A service returns a list of message texts to send back; the request is passed on to the reply
  // so that the answer can refer to its id.
  server.add_service("halvern.cache.info.request", [](Message& request) {
    return std::vector<std::string>{BusServer::reply(request, "halvern.cache.info.response", "<hv:info n=\"7\"/>")};
  });
  server.add_service("halvern.verify.request", [](Message& request) {
    return std::vector<std::string>{
        BusServer::fault_reply(request, Torvex::SOAP::Fault::Code::CODE_SENDER, "Not allowed")};
  });
  Participant asker(server), bystander(server);
  ASSERT_TRUE(bystander.join("halvern.*.response"));

  Message request("halvern.cache.info.request", body("hv:info-request"), true, "");
  ASSERT_TRUE(asker.send(request));
  Message reply(asker.receive());
  EXPECT_EQ(reply.get_subject(), "halvern.cache.info.response");
  EXPECT_EQ(reply.get_ref(), request.get_id());
  EXPECT_EQ(reply.get_body().get_attr("n"), "7");
  EXPECT_EQ(bystander.receive(0.2), "");

  Message check("halvern.verify.request", body("hv:verify"), true, "");
  ASSERT_TRUE(asker.send(check));
  Message refusal(asker.receive());
  Torvex::Tessel::FaultMessage fault(refusal);
  EXPECT_EQ(fault.reason, "Not allowed");
  EXPECT_EQ(fault.get_ref(), check.get_id());
}

// The asking side joins nothing, so the answer can't reach it by subject. What leads it back is
// the reference to the request's id.
TEST(KVLPBusTest, RepliesGoBackToTheSenderOfTheRequest) {
  BusServer server;
  Participant serving(server), asking(server);
  ASSERT_TRUE(serving.join("halvern.control.request"));

  Message request("halvern.control.request", body("hv:stream-status-request"), true, "");
  ASSERT_TRUE(asking.send(request));
  Message delivered(serving.receive());
  ASSERT_EQ(delivered.get_id(), request.get_id());

  // The reference is taken from the message as delivered, which works because the bus hands on the
  // sender's id unchanged.
  Message answer("halvern.control.response", body("hv:stream-status-response"), false, delivered.get_id());
  ASSERT_TRUE(serving.send(answer));
  Message reply(asking.receive());
  EXPECT_EQ(reply.get_ref(), request.get_id());
  EXPECT_EQ(reply.get_body().name, "hv:stream-status-response");
}

TEST(KVLPBusTest, DelayAndSilenceHoldAnswersBack) {
  BusServer server;
  Participant participant(server);

  server.set_delay(0.3);
  SubscriptionMessage join(SubscriptionMessage::Operation::JOIN, "a.*");
  // Sent without join(), which would wait for the answer itself and hide the delay. Nothing may
  // come within 0.05 s of a 0.3 s delay; the second receive then waits long enough to get it.
  ASSERT_TRUE(participant.send(join));
  EXPECT_EQ(participant.receive(0.05), "");
  EXPECT_EQ(Message(participant.receive()).get_ref(), join.get_id());

  // The delay is taken away first, so that only the silence can explain a missing answer.
  server.set_delay(0);
  server.set_silent(true);
  SubscriptionMessage ignored(SubscriptionMessage::Operation::JOIN, "b.*");
  ASSERT_TRUE(participant.send(ignored));
  // Both joins count, so 2 means the second has been read. The wait for silence starts only after
  // that, and the subjects show that unanswered frames are recorded too.
  ASSERT_TRUE(server.wait_for_frames(2));
  EXPECT_EQ(participant.receive(0.2), "");
  EXPECT_EQ(server.subjects(), (std::vector<std::string>{"tessel.subscription.join", "tessel.subscription.join"}));
}

}  // namespace

}  // namespace Torvex::Tessel
