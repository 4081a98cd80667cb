/*
 * Runs the start-up sequence, then configures the directory from the given element wrapped in a
 * root element, on the system clock.
 */
#include "support/test_directory.h"

#include "foundation/init/sequence.h"
#include "foundation/xml/configuration.h"

namespace TestSupport {

TestDirectory::TestDirectory(const std::string& directory_xml) {
  Torvex::Init::Sequence::run();
  Torvex::XML::Configuration config;
  config.read_text("<sorvend>" + directory_xml + "</sorvend>");
  directory.configure(config, Torvex::Time::Clock::system());
}

}  // namespace TestSupport
