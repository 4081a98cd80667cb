#include "support/test_directory.h"

#include "core/asset_directory.h"
#include "foundation/init/sequence.h"
#include "foundation/xml/configuration.h"

namespace TestSupport {

TestDirectory::TestDirectory(const std::string& directory_xml) {
  Torvex::Init::Sequence::run();
  Torvex::XML::Configuration config;
  config.read_text("<sorvend>" + directory_xml + "</sorvend>");
  // As the server's: its providers consult it while it is being configured.
  Halvern::Streamer::set_asset_directory(&directory);
  directory.configure(config);
}

TestDirectory::~TestDirectory() { Halvern::Streamer::set_asset_directory(nullptr); }

}  // namespace TestSupport
