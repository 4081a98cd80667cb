#pragma once

#include <ostream>
#include <string>

#include "messaging/tessel/message.h"

namespace Torvex::Tessel {

// A request to the bus to start ("tessel.subscription.join", body "x:join")
// or stop ("tessel.subscription.leave", body "x:leave") delivering the
// messages whose subject matches a pattern; it always asks for a reply.
// Threads: as Message.
class SubscriptionMessage : public Message {
public:
  enum class Operation { JOIN = 0, LEAVE = 1, ERROR = 2 };

  // Any operation but JOIN builds a leave.
  SubscriptionMessage(Operation operation, const std::string& subject);
  // Reads a received join or leave; anything else is logged and gives ERROR.
  // A missing "subject" attribute reads as "*".
  explicit SubscriptionMessage(Message& received);

  Operation operation = Operation::ERROR;
  std::string subject;  // the pattern
};

// "Join (<pattern>)", "Leave (<pattern>)" or
// "Problem in subscription handling (<pattern>)"
std::ostream& operator<<(std::ostream& s, const SubscriptionMessage& message);

}  // namespace Torvex::Tessel
