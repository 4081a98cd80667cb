/*
 * Connects itself to the global logger for as long as it lives and answers queries about the lines
 * recorded. Each query holds the inherited mutex and returns copies or a count, so results stay
 * valid while other threads log.
 */
#include "support/log_capture.h"

#include "foundation/log/distributor.h"

namespace TestSupport {

LogCapture::LogCapture() { Torvex::Log::logger.connect(this); }

LogCapture::~LogCapture() { Torvex::Log::logger.disconnect(this); }

std::vector<Torvex::Log::Message> LogCapture::lines() {
  Torvex::MT::Mutex::Lock guard(mutex);
  return messages;
}

std::vector<std::string> LogCapture::texts(int level, const std::string& start) {
  Torvex::MT::Mutex::Lock guard(mutex);
  std::vector<std::string> found;
  // rfind from position 0 tests the prefix only; an empty start matches every line.
  for (const auto& m : messages)
    if ((level == 0 || m.level == level) && m.text.rfind(start, 0) == 0) found.push_back(m.text);
  return found;
}

int LogCapture::count(const std::string& text, int level) {
  Torvex::MT::Mutex::Lock guard(mutex);
  int n = 0;
  // A line counts once, however often it contains the text.
  for (const auto& m : messages)
    if ((level == 0 || m.level == level) && m.text.find(text) != std::string::npos) ++n;
  return n;
}

void LogCapture::clear() {
  Torvex::MT::Mutex::Lock guard(mutex);
  messages.clear();
}

}  // namespace TestSupport
