#pragma once

#include <string>

#include "core/asset_info.h"
#include "core/module.h"

namespace Torvex::Time {
class Clock;
}

namespace Halvern::Streamer {

class Directory;

// What a provider is made from: its own element, the directory that asks it
// (which builds the playlist items of files and looks up the assets a
// provider's playlists name), and the server's clock. Both outlive the
// provider.
struct ProviderSetup {
  Torvex::XML::Element& element;
  Directory& directory;
  const Torvex::Time::Clock& clock;
};

// Turns an asset id into its variant playlists. Made from one child of
// "directory" by element name; the directory asks its providers in
// configuration order.
// Threads: lookup runs on its callers' threads, concurrently with other
// lookups and with reload, and may be called from inside the provider's own
// reload on the same thread; each provider guards its own data.
class DirectoryProvider : public Module {
public:
  explicit DirectoryProvider(const ProviderSetup& setup) : Module(setup.element), directory(setup.directory) {}
  virtual ~DirectoryProvider() = default;

  // True when the provider knows the asset and filled info (at least one
  // variant); a provider that returns false leaves the variants alone.
  virtual bool lookup(const std::string& asset_id, AssetInfo& info) = 0;
  // Re-reads what the provider caches.
  virtual void reload() {}

protected:
  Directory& directory;
};

}  // namespace Halvern::Streamer
