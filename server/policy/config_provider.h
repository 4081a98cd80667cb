#pragma once

#include <list>
#include <map>
#include <string>

#include "core/directory_provider.h"
#include "core/playlist.h"
#include "foundation/mt/rwlock.h"

namespace Torvex::XML {
class Element;
}

namespace Halvern::Streamer {

// "config-files": assets and playlists declared in XML directory files,
// found by scanning the configured directories, held in a table that is
// built at creation and built anew at every reload. An asset's rate is the
// one its index records, as the file input paces it; its "rate" attribute
// serves a file whose index gives none.
//
// Thread contract: lookup() from any thread, also during a reload on another
// thread (it then waits for the complete new table) and from inside this
// provider's own reload on the reloading thread. `lock` guards `assets`;
// reloads of all providers of this kind run one at a time (a process-wide
// mutex taken before `lock`), so two providers whose playlists refer to each
// other through the directory cannot each hold one write lock while waiting
// for the other's.
class ConfigProvider : public DirectoryProvider {
public:
  // Longest range a content id may stand for; larger ones are refused.
  static constexpr long MAX_RANGE = 10000;

  explicit ConfigProvider(const ProviderSetup& setup);
  ~ConfigProvider() override;

  bool lookup(const std::string& id, AssetInfo& info) override;
  void reload() override;

  // The ids a playlist "content" text stands for ("part{1-3}.ts" gives
  // part1.ts, part2.ts and part3.ts); errors are logged, naming the playlist.
  static std::list<std::string> expand_content(const std::string& text, const std::string& playlist_id);

private:
  // `searched`: the search element's directory, which relative file names
  // are resolved against.
  void read_file(const std::string& searched, const std::string& file);
  void read_assets(Torvex::XML::Element& assets, const std::string& searched);
  void read_playlists(Torvex::XML::Element& playlists);

  Torvex::MT::RWLock lock;
  std::map<std::string, std::list<Playlist>> assets;  // id -> variants in reading order
};

}  // namespace Halvern::Streamer
