#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/asset_info.h"
#include "core/playlist_item.h"
#include "foundation/init/registry.h"
#include "foundation/xml/configuration.h"

namespace Torvex::Time {
class Clock;
}

namespace Halvern::Streamer {

class DirectoryProvider;
struct ProviderSetup;

// Tells which files make up an asset, asking its providers in configuration
// order, and builds the playlist item of each transport-stream file, with
// its index and frame files beside it and its bit rate.
// Threads: configure once (main thread); lookup, file_item and the path
// getters from any thread without a lock. The provider list is published
// only once complete, so a lookup that comes while configure still builds it
// finds no provider rather than a half-built list.
class Directory {
public:
  using Registry = Torvex::Init::Registry<DirectoryProvider, const ProviderSetup&>;
  // Element name -> factory ("config-files", "cache", "direct", "capture").
  static Registry provider_registry;

  Directory();
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // Reads the "directory" element of the configuration and makes its
  // providers, which keep `clock`; only the first call has an effect.
  void configure(const Torvex::XML::Configuration& config, const Torvex::Time::Clock& clock);
  // Reports an id that no provider knows as an Error.
  bool lookup(const std::string& asset_id, AssetInfo& info);
  // As lookup, for an id that may well be unknown: that is not reported.
  bool find(const std::string& asset_id, AssetInfo& info);
  void reload();
  std::string get_index_path(const std::string& path) const;
  std::string get_frames_path(const std::string& path) const;

  // The "file" item of a transport-stream file, the one place where every
  // provider's items are made: its size, the names of its index and frame
  // files, and its bit rate (paced_rate), read once, with its index header
  // opened once. start and end 0, no early end. A rate of 0 means neither
  // the index nor the caller gives one: the caller refuses the file.
  PlaylistItem file_item(const std::string& id, const std::string& path, int stated_rate = 0) const;
  // The rate a file is paced at, and so the rate admission counts for it:
  // the bit rate recorded in its index, else `stated_rate` (a directory
  // file's or a cache reply's). The file input streams a file with an index
  // at the index's measured rates, whatever rate was stated for it.
  static int paced_rate(const std::string& index_path, int stated_rate);

  // How an index stands to its transport-stream file, by its first and last
  // blocks.
  enum class IndexFit {
    NONE,     // no valid index at that path
    UNTIMED,  // no block with a time: a clip too short for the index's timing
    BEYOND,   // its first or last block lies past the file's end: it is another file's; or one of them
              // (the last judged with the block before it) is not what the indexer writes
    FITS,     // within the file, also when it ends before the file does (a file still being written),
              // or no file to judge it by
  };
  // An index that lies past its file is logged as an Error naming both, a
  // block the indexer cannot have written as one naming the block; the file
  // then goes without it.
  static IndexFit index_fit(const std::string& path, const std::string& index_path);

private:
  using ProviderList = std::vector<std::unique_ptr<DirectoryProvider>>;

  bool add_provider(Torvex::XML::Element& element, const Torvex::Time::Clock& clock, ProviderList& list);
  const ProviderList* get_providers() const;

  ProviderList providers;  // complete once configured is set
  std::atomic<bool> configured{false};
  // Set once the suffixes are read, before the providers are built.
  std::atomic<bool> suffixes_read{false};
  std::string index_suffix;
  std::string frames_suffix;
};

}  // namespace Halvern::Streamer
