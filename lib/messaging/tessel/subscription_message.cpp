/*
 * Builds join and leave requests for the bus and reads them back. Building picks the message
 * subject and the body from the same test for JOIN; reading goes by the body's element name alone,
 * whatever the message's own subject.
 */
#include "messaging/tessel/subscription_message.h"

#include "foundation/log/stream.h"

namespace Torvex::Tessel {

namespace {

std::unique_ptr<XML::Element> subscription_body(SubscriptionMessage::Operation operation, const std::string& subject) {
  auto body = std::make_unique<XML::Element>(operation == SubscriptionMessage::Operation::JOIN ? "x:join" : "x:leave");
  body->set_attr("subject", subject);
  return body;
}

}  // namespace

// The operation is reduced to JOIN or LEAVE here too, so that the field agrees with the text that
// was built, even when ERROR is passed.
SubscriptionMessage::SubscriptionMessage(Operation op, const std::string& pattern)
    : Message(op == Operation::JOIN ? "tessel.subscription.join" : "tessel.subscription.leave",
              subscription_body(op, pattern), true, ""),
      operation(op == Operation::JOIN ? Operation::JOIN : Operation::LEAVE),
      subject(pattern) {}

SubscriptionMessage::SubscriptionMessage(Message& received) : Message(received.get_text()) {
  XML::Element& body = get_body();
  if (body.name == "x:join") {
    operation = Operation::JOIN;
  } else if (body.name == "x:leave") {
    operation = Operation::LEAVE;
  } else {
    operation = Operation::ERROR;
    Log::Error() << "Unknown XML in subscription message:\n" << get_text() << "\n";
  }
  // Read for ERROR as well, so the field is set whatever the body was.
  subject = body.get_attr("subject", "*");
}

std::ostream& operator<<(std::ostream& s, const SubscriptionMessage& message) {
  switch (message.operation) {
    case SubscriptionMessage::Operation::JOIN: s << "Join ("; break;
    case SubscriptionMessage::Operation::LEAVE: s << "Leave ("; break;
    case SubscriptionMessage::Operation::ERROR: s << "Problem in subscription handling ("; break;
  }
  return s << message.subject << ")";
}

}  // namespace Torvex::Tessel
