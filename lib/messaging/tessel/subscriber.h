#pragma once

#include <string>

namespace Torvex::Tessel {

class Message;
class MultiClient;

// Receives the bus messages whose subject matches a glob pattern. Made by
// its owner, handed to MultiClient::attach, which keeps it until
// MultiClient::disconnect.
// Thread contract: handle runs on the client's worker threads, for several
// messages at once, with no lock of the client held; it may make requests
// on the client. The use count and flag are the client's, under its lock.
class Subscriber {
public:
  Subscriber(MultiClient& owner, const std::string& pattern) : client(owner), subject(pattern) {}
  virtual ~Subscriber() = default;
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // One delivered message whose subject matches.
  virtual void handle(Message& message) = 0;

  MultiClient& client;
  const std::string subject;  // the pattern, matched case-sensitively

private:
  friend class MultiClient;
  int use_count = 0;  // deliveries running now
  bool disconnected = false;
};

}  // namespace Torvex::Tessel
