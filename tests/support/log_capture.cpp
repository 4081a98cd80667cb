#include "support/log_capture.h"

#include "foundation/log/distributor.h"

namespace TestSupport {

LogCapture::LogCapture() { Torvex::Log::logger.connect(this); }

LogCapture::~LogCapture() { Torvex::Log::logger.disconnect(this); }

void LogCapture::log(Torvex::Log::Message& message) {
  std::lock_guard<std::mutex> guard(lines_mutex);
  recorded.push_back(message);
}

std::vector<Torvex::Log::Message> LogCapture::lines() const {
  std::lock_guard<std::mutex> guard(lines_mutex);
  return recorded;
}

bool LogCapture::contains(const std::string& text, int level) const {
  for (const auto& line : lines())
    if ((level == 0 || line.level == level) && line.text.find(text) != std::string::npos) return true;
  return false;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> guard(lines_mutex);
  recorded.clear();
}

}  // namespace TestSupport
