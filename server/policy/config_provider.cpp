/*
 * Serves assets and playlists declared in XML files found in the configured search directories.
 * reload empties the map and refills it file by file, each file's assets before its playlists, and
 * lookup answers from the map alone. Playlist contents are resolved while loading, by copying the
 * items of the ids they name, so a lookup never has to follow references. An entry that cannot be
 * used is logged and skipped, and loading goes on with the next. Entries sharing an id gather as
 * variants under it.
 */
#include "policy/config_provider.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "core/directory.h"
#include "foundation/file/directory.h"
#include "foundation/file/path.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/stream.h"
#include "foundation/text/lines.h"
#include "foundation/time/duration.h"
#include "foundation/xml/configuration.h"
#include "foundation/xml/element.h"

namespace Halvern::Streamer {
namespace {

Torvex::Init::AutoRegister<DirectoryProvider, ConfigProvider, const ProviderSetup&> registration(
    &Directory::provider_registry, "config-files");

// One reload of a provider of this kind at a time, process-wide.
std::mutex reload_mutex;

// Leading digits as a signed 32-bit number (0 without any), clamped rather
// than wrapped.
long range_end(const std::string& text) {
  errno = 0;
  // strtoll stops at the first non-digit and saturates on overflow, so "12abc" gives 12 and a
  // number too long even for 64 bits still lands in the clamps below.
  const long long n = std::strtoll(text.c_str(), nullptr, 10);
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<long>(n);
}

// A start or end NPT of an asset: from the file start, and not past any
// real file ("1e21", and overflows such as "1e308:0:0", are mistakes).
bool valid_npt(double seconds) { return seconds >= 0 && seconds <= PlaylistItem::MAX_NPT; }

// Only the first character decides: "true", "Yes" and "1" are true, while "", "on" and "0" are
// false.
bool starts_true(const std::string& text) {
  return !text.empty() && std::string("TtYy1").find(text[0]) != std::string::npos;
}

}  // namespace

ConfigProvider::ConfigProvider(const ProviderSetup& setup) : DirectoryProvider(setup) {
  Torvex::Log::Summary() << "Creating configuration file directory provider '" << id << "'" << std::endl;
  reload();
}

ConfigProvider::~ConfigProvider() {
  Torvex::MT::RWLock::Writer writer(lock);
  assets.clear();
}

bool ConfigProvider::lookup(const std::string& asset_id, AssetInfo& info) {
  Torvex::MT::RWLock::Reader reader(lock);
  const auto it = assets.find(asset_id);
  if (it == assets.end()) return false;
  // assign replaces the variants the caller passed in; on a miss info is left alone.
  info.variants.assign(it->second.begin(), it->second.end());
  return true;
}

void ConfigProvider::reload() {
  Torvex::Log::StreamSet log;
  log.detail << "Loading config-files directory" << std::endl;
  std::lock_guard<std::mutex> one_at_a_time(reload_mutex);
  // Held from the clearing to the last file, so a lookup on another thread waits for the reload
  // and never sees a half-filled map. Reading large directories therefore delays lookups.
  Torvex::MT::RWLock::Writer writer(lock);
  // Starting from empty drops entries whose files are gone, and keeps a repeated reload from
  // adding every asset again as a further variant.
  assets.clear();

  for (Torvex::XML::Element* search : config.get_children("search")) {
    const std::string searched = search->get_attr("directory");
    const std::string pattern = search->get_attr("pattern", "*");
    const Torvex::File::Path dir(searched);
    if (!dir.exists()) {
      log.error << "Asset directory '" << searched << "' does not exist - ignored" << std::endl;
      continue;
    }
    if (!dir.is_dir()) {
      log.error << "Asset directory '" << searched << "' is not a directory - ignored" << std::endl;
      continue;
    }
    std::list<Torvex::File::Path> files;
    if (!Torvex::File::Directory(searched).inspect(files, pattern)) {
      log.error << "Can't read asset directory '" << searched << "' - ignored" << std::endl;
      continue;
    }
    log.summary << "Reading asset files from " << searched << std::endl;
    for (const Torvex::File::Path& file : files) read_file(searched, file.path);
  }
}

void ConfigProvider::read_file(const std::string& searched, const std::string& file) {
  Torvex::Log::StreamSet log;
  log.detail << "- " << file << std::endl;
  Torvex::XML::Configuration document(file, log.detail, Torvex::XML::Parser::FLAG_OPTIMISE);
  if (!document.read("directory")) {
    log.error << "File '" << file << "' is not a <directory> file" << std::endl;
    return;
  }
  // A misspelt name would otherwise leave an asset or playlist without what
  // it names, and say nothing.
  document.track_reads();
  Torvex::XML::Element& root = document.get_root();
  // Assets go in before playlists because contents are resolved as they are read. A playlist can
  // thus name assets of its own file and of files read earlier, but one from a later file is not
  // in the map yet.
  read_assets(root.get_child("assets"), searched);
  read_playlists(root.get_child("playlists"));
  // Has to follow both readers, since whatever they have not read by now is reported as unknown.
  document.report_unread(log.error, "directory file " + file);
}

void ConfigProvider::read_assets(Torvex::XML::Element& list, const std::string& searched) {
  Torvex::Log::Error error;
  for (Torvex::XML::Element* asset : list.get_children("asset")) {
    // All read before any is judged: an asset ignored for one of them is
    // reported for that, not for the others as well.
    const std::string asset_id = asset->get_attr("id");
    const std::string file = asset->get_attr("file");
    const int rate = asset->get_attr_int("rate", 0);
    const double start = Torvex::Time::Duration(asset->get_attr("start", "0")).seconds();
    const double end = Torvex::Time::Duration(asset->get_attr("end", "0")).seconds();
    if (asset_id.empty()) {
      error << "Asset with no ID ignored" << std::endl;
      continue;
    }
    if (file.empty()) {
      error << "Asset '" << asset_id << "' with no file ignored" << std::endl;
      continue;
    }
    // Lengths and seeks are worked out from these.
    if (!valid_npt(start) || !valid_npt(end)) {
      error << "Asset '" << asset_id << "' with a start or end that is negative or too large ignored" << std::endl;
      continue;
    }
    // The rate attribute stands in for an index that gives none.
    PlaylistItem item = directory.file_item(asset_id, Torvex::File::Path(searched).resolve(file).path, rate);
    item.start = start;
    item.end = end;
    // Zero here means that neither the index nor the rate attribute gave a usable rate.
    if (item.rate == 0) {
      error << "Asset " << asset_id << " configured with no rate and no valid index" << std::endl;
      continue;
    }
    Playlist playlist;
    playlist.id = asset_id;
    playlist.items.push_back(item);
    // Appended, not assigned: two asset elements with one id become two variants, in the order
    // they were read.
    assets[asset_id].push_back(std::move(playlist));
  }
}

void ConfigProvider::read_playlists(Torvex::XML::Element& list) {
  Torvex::Log::Error error;
  for (Torvex::XML::Element* element : list.get_children("playlist")) {
    Playlist playlist;
    playlist.id = element->get_attr("id");
    playlist.loop = starts_true(element->get_attr("loop"));
    const std::list<Torvex::XML::Element*> contents = element->get_children("content");
    if (playlist.id.empty()) {
      error << "Playlist with no ID ignored" << std::endl;
      continue;
    }
    for (Torvex::XML::Element* content : contents) {
      for (const std::string& content_id : expand_content(content->get_content(), playlist.id)) {
        AssetInfo info;
        // This provider's own map is tried first, and the server's whole directory only when the
        // id is not there, so a playlist may include assets that other providers serve. An id
        // neither knows is dropped with an error, while the rest of the playlist is kept.
        if (!lookup(content_id, info) && !directory.lookup(content_id, info)) {
          error << "Unknown content id '" << content_id << "' specified in playlist '" << playlist.id << "'"
                << std::endl;
          continue;
        }
        if (info.variants.empty()) continue;
        // Only the first variant is used, and its items are copied in place, so naming a playlist
        // flattens it into this one.
        const auto& items = info.variants.front().items;
        playlist.items.insert(playlist.items.end(), items.begin(), items.end());
      }
    }
    // Stored after its contents are resolved: playlists read later can include this one, but it
    // cannot pull in its own items while it is being built.
    assets[playlist.id].push_back(std::move(playlist));
  }
}

// Expands one numeric range in braces: "ad{3-5}.ts" becomes "ad3.ts", "ad4.ts" and "ad5.ts". Text
// without an opening brace comes back as a single id. Numbers are written without padding, so
// "{01-02}" yields 1 and 2, and only the first pair of braces is expanded. An empty list makes the
// caller add nothing for this content.
std::list<std::string> ConfigProvider::expand_content(const std::string& text, const std::string& playlist_id) {
  const auto open = text.find('{');
  if (open == std::string::npos) return {text};
  Torvex::Log::Error error;
  const auto close = text.find('}', open);
  if (close == std::string::npos) {
    error << "Content ID " << text << " in playlist " << playlist_id << " has unclosed brace" << std::endl;
    return {};
  }
  const auto pieces = Torvex::Text::split(text.substr(open + 1, close - open - 1), '-', true);
  if (pieces.size() != 2) {
    error << "Can't read range from content ID " << text << " in playlist " << playlist_id << std::endl;
    return {};
  }
  const long first = range_end(pieces.front());
  const long last = range_end(pieces.back());
  // A range that runs backwards, such as "5-3", yields no ids and no error line.
  if (first > last) return {};
  // The difference is one less than the number of ids, so >= lets through a range of exactly
  // MAX_RANGE ids and refuses one more. It is tested before the list is built, which bounds the
  // memory a mistyped range can take.
  if (last - first >= MAX_RANGE) {
    error << "Range of content ID " << text << " in playlist " << playlist_id << " is longer than " << MAX_RANGE
          << " ids - ignored" << std::endl;
    return {};
  }
  std::list<std::string> ids;
  const std::string before = text.substr(0, open);
  const std::string after = text.substr(close + 1);
  for (long n = first; n <= last; ++n) ids.push_back(before + std::to_string(n) + after);
  return ids;
}

}  // namespace Halvern::Streamer
