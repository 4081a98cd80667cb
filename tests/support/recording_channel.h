#pragma once

#include <vector>

#include "foundation/log/channel.h"

namespace TestSupport {

// A log channel that keeps every message it receives.
class RecordingChannel : public Torvex::Log::Channel {
public:
  void log(Torvex::Log::Message& message) override {
    Torvex::MT::Mutex::Lock guard(mutex);
    messages.push_back(message);
  }
  std::vector<Torvex::Log::Message> messages;
};

}  // namespace TestSupport
