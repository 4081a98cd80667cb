#pragma once

// The files of a sorvend that a benchmark runs: its configuration and stream
// files written, its log watched.

#include <chrono>
#include <cstddef>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/net/end_point.h"

namespace Bench {

inline bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

// The file's text from byte `from` on.
inline std::string read_file(const std::string& path, std::size_t from = 0) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits up to 30 s for sorvend's log to say that it has configured itself;
// false when it did not.
inline bool wait_configured(const std::string& log_path) {
  for (int i = 0; i < 300; ++i) {
    if (read_file(log_path).find("Server dynamic state configured") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A permanent controller's stream file: stream i plays `content(i)` through
// `output` to targets[i].
inline std::string permanent_streams(const std::vector<Torvex::Net::EndPoint>& targets,
                                     const std::function<std::string(std::size_t)>& content,
                                     const std::string& output) {
  std::ostringstream list;
  list << "<streams>\n";
  for (std::size_t i = 0; i < targets.size(); ++i)
    list << "  <stream id=\"s" << i << "\" content=\"" << content(i) << "\" output=\"" << output
         << "\"><destination address=\"127.0.0.1\" port=\"" << targets[i].port << "\"/></stream>\n";
  list << "</streams>\n";
  return list.str();
}

}  // namespace Bench
