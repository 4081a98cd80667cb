#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/asset_info.h"
#include "foundation/init/registry.h"
#include "foundation/xml/configuration.h"

namespace Halvern::Streamer {

class DirectoryProvider;

// Tells which files make up an asset, asking its providers in configuration
// order, and names the index and frame files beside each transport-stream
// file.
// Threads: configure once (main thread); lookup and the path getters from any
// thread without a lock. The provider list is published only once complete,
// so a lookup that comes while configure still builds it finds no provider
// rather than a half-built list.
class Directory {
public:
  using Registry = Torvex::Init::Registry<DirectoryProvider, Torvex::XML::Element&>;
  // Element name -> factory ("config-files", "cache", "direct", "capture").
  static Registry provider_registry;

  Directory();
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // Reads the "directory" element of the configuration; only the first call
  // has an effect.
  void configure(const Torvex::XML::Configuration& config);
  bool lookup(const std::string& asset_id, AssetInfo& info);
  void reload();
  std::string get_index_path(const std::string& path) const;
  std::string get_frames_path(const std::string& path) const;
  int get_index_rate(const std::string& path) const;

private:
  using ProviderList = std::vector<std::unique_ptr<DirectoryProvider>>;

  bool add_provider(Torvex::XML::Element& element, ProviderList& list);
  const ProviderList* get_providers() const;

  ProviderList providers;  // complete once configured is set
  std::atomic<bool> configured{false};
  // Set once the suffixes are read, before the providers are built.
  std::atomic<bool> suffixes_read{false};
  std::string index_suffix;
  std::string frames_suffix;
};

}  // namespace Halvern::Streamer
