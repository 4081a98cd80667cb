/*
 * Answers an asset lookup by asking a cache service over the bus and turning the one file it names
 * into a playlist of one item. A lookup passes through fixed gates: a bus must be published, the
 * reply must have the expected subject and a file element, the path must lie under a media root,
 * and a rate must be known. The caller's info is touched only after the last gate, so a failed
 * lookup leaves it as it was.
 */
#include "policy/cache_provider.h"

#include <charconv>
#include <limits>
#include <memory>

#include "core/directory.h"
#include "core/xml_namespace.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/escape.h"
#include "foundation/log/stream.h"
#include "foundation/xml/element.h"
#include "messaging/tessel/bus_interface.h"
#include "messaging/tessel/message.h"
#include "policy/bus_service.h"

namespace Halvern::Streamer {
namespace {

Torvex::Init::AutoRegister<DirectoryProvider, CacheProvider, const ProviderSetup&> registration(
    &Directory::provider_registry, "cache");

// The leading decimal digits as a bit rate; 0 for none, a negative rate or
// one past the signed 32-bit range.
int read_rate(const std::string& text) {
  // Parsed in 64 bits so that a value past the int range is seen and refused instead of being cut
  // short: "3000000000" gives 0, "8000000x" gives 8000000, and "" or "x" gives 0 through the error
  // code.
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || value <= 0 || value > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(value);
}

}  // namespace

CacheProvider::CacheProvider(const ProviderSetup& setup) : DirectoryProvider(setup), roots(config) {
  Torvex::Log::StreamSet log;
  log.summary << "Creating cache lookup directory provider '" << id << "'" << std::endl;
  for (const std::string& root : roots.list()) log.detail << "- media root " << root << std::endl;
  if (roots.empty())
    log.error << "Cache lookup directory provider '" << id
              << "' has no media roots: every file the cache names is refused" << std::endl;
}

bool CacheProvider::lookup(const std::string& asset_id, AssetInfo& info) {
  Torvex::Log::StreamSet log;
  const std::string shown = Torvex::Log::escape(asset_id);
  log.detail << "Looking up asset '" << shown << "' in cache" << std::endl;
  std::shared_ptr<Torvex::Tessel::BusInterface> bus = bus_for_lookup();
  if (!bus) return false;

  auto document = std::make_unique<Torvex::XML::Element>("hv:cache-info-request");
  document->set_attr("xmlns:hv", XML_NAMESPACE);
  document->add("hv:file")->set_attr("name", asset_id);
  Torvex::Tessel::Message request("halvern.cache.info.request", std::move(document), true, "");
  Torvex::Tessel::Message reply;
  if (!ask_service(*bus, request, "halvern.cache.info.response", "Cache directory lookup", reply)) return false;

  Torvex::XML::Element& response = reply.get_body("hv:cache-info-response");
  Torvex::XML::Element& file = response.get_child("hv:file");
  // An absent element comes back as the shared none object, not as null, so presence is tested by
  // comparing addresses.
  if (&response == &Torvex::XML::Element::none || &file == &Torvex::XML::Element::none) {
    log.error << "Asset '" << shown << "' not found in cache" << std::endl;
    return false;
  }
  const std::string path = file.get_attr("path");
  // The path comes from another process, so it is tested before file_item is given it; a path
  // outside the roots gets no further than the log.
  if (!roots.contains(path)) {
    log.error << "Asset " << shown
              << " returned from cache with a path outside the media roots: " << Torvex::Log::escape(path) << std::endl;
    return false;
  }
  // The reply's rate stands in for an index that gives none.
  PlaylistItem item = directory.file_item(asset_id, path, read_rate(file.get_attr("rate")));
  // The service's length replaces whatever length file_item put in the item.
  item.length = file.get_attr_int64("length");
  if (item.rate == 0) {
    log.error << "Asset " << shown << " returned from cache with no rate and no valid index" << std::endl;
    return false;
  }
  log.detail << "Asset found: rate " << item.rate << " length " << item.length << std::endl;

  Playlist playlist;
  playlist.id = asset_id;
  playlist.items.push_back(std::move(item));
  // Appended, so variants already in info stay in front of this one.
  info.variants.push_back(std::move(playlist));
  return true;
}

}  // namespace Halvern::Streamer
