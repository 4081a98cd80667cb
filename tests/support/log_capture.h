#pragma once

#include "foundation/log/channel.h"
#include "foundation/log/message.h"

#include <mutex>
#include <string>
#include <vector>

namespace TestSupport {

// Records every line logged through Torvex::Log::logger while it exists,
// whatever level filter the daemon's chain would apply. Any thread may log
// while a test thread reads.
class LogCapture : public Torvex::Log::Channel {
public:
  LogCapture();
  ~LogCapture() override;

  void log(Torvex::Log::Message& message) override;

  std::vector<Torvex::Log::Message> lines() const;
  // Whether a line at the level (0 = any) contains the text.
  bool contains(const std::string& text, int level = 0) const;
  void clear();

private:
  mutable std::mutex lines_mutex;  // guards recorded
  std::vector<Torvex::Log::Message> recorded;
};

}  // namespace TestSupport
