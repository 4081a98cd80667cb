// The "config-files" directory provider reading one directory file of the
// input's bytes: every asset and playlist it names is looked up, and each
// variant's duration, length, rate, end and start are used as a stream
// would use them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/asset_info.h"
#include "foundation/xml/element.h"
#include "foundation/xml/parse_failed.h"
#include "foundation/xml/parser.h"
#include "policy/config_provider.h"
#include "support/scratch.h"
#include "support/test_directory.h"

namespace {

using namespace Halvern::Streamer;

struct Setup {
  Setup() {
    const std::string media = Fuzz::scratch_dir() + "/media";
    std::filesystem::create_directory(media);
    Fuzz::write_scratch("media/a.ts", std::string(188 * 16, '\x47'));
    std::ostringstream errors;
    Torvex::XML::Parser parser(errors, Torvex::XML::Parser::FLAG_OPTIMISE);
    parser.read_from("<config-files id='files'><search directory='" + media + "/' pattern='*.xml'/></config-files>");
    config.reset(parser.detach_root());
  }
  TestSupport::TestDirectory directory;
  std::unique_ptr<Torvex::XML::Element> config;
};

// The ids the file declares, as the provider would find them.
std::vector<std::string> declared_ids(const std::string& text) {
  std::vector<std::string> ids;
  std::ostringstream errors;
  Torvex::XML::Parser parser(errors, Torvex::XML::Parser::FLAG_OPTIMISE);
  try {
    parser.read_from(text);
  } catch (const Torvex::XML::ParseFailed&) {
    return ids;
  }
  for (const char* list : {"assets", "playlists"})
    for (const Torvex::XML::Element* entry : parser.get_root().get_child(list).children)
      if (ids.size() < 32) ids.push_back(entry->get_attr("id"));
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  const std::string text = Fuzz::bytes_of(data, size);
  Fuzz::write_scratch("media/directory.xml", text);
  ConfigProvider provider(setup.directory.setup(*setup.config));
  for (const std::string& id : declared_ids(text)) {
    AssetInfo info;
    if (!provider.lookup(id, info)) continue;
    for (Playlist& playlist : info.variants) {
      playlist.get_duration();
      playlist.get_length();
      playlist.get_max_rate();
      playlist.str();
      for (const PlaylistItem& item : playlist.items) {
        item.get_duration();
        item.get_length();
      }
      for (double npt : {1.0, 0.0, 1e9}) {
        Playlist copy = playlist;
        copy.truncate(npt);
        copy.skip_to(npt / 2);
        copy.get_length();
      }
    }
  }
  return 0;
}
