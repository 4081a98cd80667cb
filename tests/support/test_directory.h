#pragma once

#include <string>

#include "core/directory.h"
#include "core/directory_provider.h"
#include "foundation/time/clock.h"

namespace TestSupport {

// An asset directory configured from a "directory" element, its providers
// on the system's clock. Runs the start-up sequence first, so its providers
// exist.
class TestDirectory {
public:
  explicit TestDirectory(const std::string& directory_xml = "<directory/>");
  TestDirectory(const TestDirectory&) = delete;
  TestDirectory& operator=(const TestDirectory&) = delete;

  // What a provider that a test makes from the element gets: this
  // directory, and the clock.
  Halvern::Streamer::ProviderSetup setup(Torvex::XML::Element& element,
                                         const Torvex::Time::Clock& clock = Torvex::Time::Clock::system()) {
    return {element, directory, clock};
  }

  Halvern::Streamer::Directory directory;
};

}  // namespace TestSupport
