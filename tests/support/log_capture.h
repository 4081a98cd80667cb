#pragma once

#include <string>
#include <vector>

#include "support/recording_channel.h"

namespace TestSupport {

// Records every log line written while it exists, whatever level filter the
// daemon's chain would apply.
class LogCapture : public RecordingChannel {
public:
  LogCapture();
  ~LogCapture() override;

  std::vector<Torvex::Log::Message> lines();
  // The texts of the lines at the level (0 = any) that begin with `start`,
  // in order.
  std::vector<std::string> texts(int level = 0, const std::string& start = "");
  // Number of lines at the level (0 = any) that contain the text.
  int count(const std::string& text, int level = 0);
  bool contains(const std::string& text, int level = 0) { return count(text, level) > 0; }
  void clear();
};

}  // namespace TestSupport
