#pragma once

#include <string>

#include "core/directory.h"

namespace TestSupport {

// An asset directory configured from a "directory" element, used by the
// providers and inputs (through Halvern::Streamer::asset_directory) while the
// object lives. Runs the start-up sequence first, so its providers exist.
class TestDirectory {
public:
  explicit TestDirectory(const std::string& directory_xml = "<directory/>");
  ~TestDirectory();
  TestDirectory(const TestDirectory&) = delete;
  TestDirectory& operator=(const TestDirectory&) = delete;

  Halvern::Streamer::Directory directory;
};

}  // namespace TestSupport
