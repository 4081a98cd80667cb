#include "support/log_capture.h"

#include "foundation/log/distributor.h"

namespace TestSupport {

LogCapture::LogCapture() { Torvex::Log::logger.connect(this); }

LogCapture::~LogCapture() { Torvex::Log::logger.disconnect(this); }

std::vector<Torvex::Log::Message> LogCapture::lines() {
  Torvex::MT::Mutex::Lock guard(mutex);
  return messages;
}

int LogCapture::count(const std::string& text, int level) {
  Torvex::MT::Mutex::Lock guard(mutex);
  int n = 0;
  for (const auto& m : messages)
    if ((level == 0 || m.level == level) && m.text.find(text) != std::string::npos) ++n;
  return n;
}

void LogCapture::clear() {
  Torvex::MT::Mutex::Lock guard(mutex);
  messages.clear();
}

}  // namespace TestSupport
