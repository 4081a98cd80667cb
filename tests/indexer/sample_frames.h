#pragma once

// What ffprobe finds in a transport stream: where its key frames lie and
// how its frames decode.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/ffprobe.h"

namespace Halvern::IndexGen::Testing {

struct KeyFrame {
  std::uint64_t pos = 0;
  double pts = 0;
};

// The video key frames ffprobe finds, in stream order.
inline std::vector<KeyFrame> key_frames(const std::string& path) {
  std::vector<KeyFrame> found;
  for (auto& fields : TestSupport::ffprobe_entries(path, "packet=pos,pts_time,flags", "-select_streams v:0"))
    if (fields["flags"].find('K') != std::string::npos)
      found.push_back({std::stoull(fields["pos"]), std::atof(fields["pts_time"].c_str())});
  return found;
}

// ffprobe's frames of a transport stream, one line each: "<key_frame>,<type>".
inline std::vector<std::string> decoded_frames(const std::string& path) {
  std::string out;
  EXPECT_EQ(TestSupport::run_command(
                "ffprobe -v error -show_entries frame=key_frame,pict_type -of csv=p=0 '" + path + "'", out),
            0);
  std::vector<std::string> frames;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) frames.push_back(line.substr(0, 3));
  return frames;
}

}  // namespace Halvern::IndexGen::Testing
