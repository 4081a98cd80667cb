#include "policy/direct_mapping_provider.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "core/directory.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/escape.h"
#include "foundation/log/stream.h"
#include "foundation/xml/element.h"

namespace Halvern::Streamer {
namespace {

Torvex::Init::AutoRegister<DirectoryProvider, DirectMappingProvider, const ProviderSetup&> registration(
    &Directory::provider_registry, "direct");

bool has_control(const std::string& id) {
  for (const unsigned char c : id)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Whether a symbolic link on the path exists but leads nowhere (dangling or
// looping). The parts of the path that do not exist hold no link.
bool has_dangling_link(const std::string& path) {
  std::string head = path;
  while (!head.empty() && head != "/") {
    char resolved[PATH_MAX];
    if (::realpath(head.c_str(), resolved)) return false;
    struct stat entry;
    if (::lstat(head.c_str(), &entry) == 0) return true;
    const auto slash = head.rfind('/');
    head = slash == std::string::npos ? "" : head.substr(0, slash);
  }
  return false;
}

}  // namespace

DirectMappingProvider::DirectMappingProvider(const ProviderSetup& setup) : DirectoryProvider(setup) {
  Torvex::Log::StreamSet log;
  log.summary << "Creating direct mapping directory provider '" << id << "'" << std::endl;
  for (Torvex::XML::Element* map : config.get_children("map")) {
    const std::string prefix = map->get_attr("prefix");
    std::string target = map->get_attr("to");
    if (target.empty()) target.assign(1, '/');  // not = "/": a false -Wrestrict from g++ 12
    log.detail << "- mapping from " << prefix << " to " << target << std::endl;
    mappings.emplace_back(prefix, target);
  }
}

DirectMappingProvider::~DirectMappingProvider() { mappings.clear(); }

std::string DirectMappingProvider::map(const std::string& asset_id) const {
  Torvex::Log::StreamSet log;
  if (asset_id.find("..") != std::string::npos || asset_id.find('~') != std::string::npos || has_control(asset_id)) {
    log.error << "Mapping rejected for dangerous asset ID '" << Torvex::Log::escape(asset_id) << "'" << std::endl;
    return "";
  }
  for (const auto& [prefix, target] : mappings) {
    if (asset_id.compare(0, prefix.size(), prefix) != 0) continue;
    // Joined as they stand: a target may end in a file-name prefix.
    const std::string path = target + asset_id.substr(prefix.size());
    // No file has a longer path, and resolving one segment by segment costs
    // time in the square of its length. Links the operator placed are
    // followed; one that leads nowhere could later be made to lead anywhere.
    if (path.size() >= PATH_MAX || has_dangling_link(path)) {
      log.error << "Mapping rejected for dangerous asset ID '" << Torvex::Log::escape(asset_id) << "'" << std::endl;
      return "";
    }
    log.detail << "Mapped asset ID " << Torvex::Log::escape(asset_id) << " to file " << Torvex::Log::escape(path)
               << std::endl;
    return path;
  }
  return "";
}

bool DirectMappingProvider::lookup(const std::string& asset_id, AssetInfo& info) {
  const std::string path = map(asset_id);
  if (path.empty()) return false;
  PlaylistItem item = directory.file_item(asset_id, path);
  if (item.rate == 0) {
    Torvex::Log::Error() << "Can't get rate for mapped file " << Torvex::Log::escape(path) << std::endl;
    return false;
  }
  Playlist playlist;
  playlist.id = asset_id;
  playlist.items.push_back(std::move(item));
  info.variants.push_back(std::move(playlist));
  return true;
}

}  // namespace Halvern::Streamer
