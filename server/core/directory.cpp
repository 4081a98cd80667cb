#include "core/directory.h"

#include <sys/stat.h>

#include <sstream>

#include "core/directory_provider.h"
#include "core/registry_lookup.h"
#include "foundation/file/path.h"
#include "foundation/log/stream.h"
#include "media/index2/reader.h"
#include "media/index2/said_once.h"

namespace Halvern::Streamer {

Directory::Registry Directory::provider_registry;

Directory::Directory() = default;
Directory::~Directory() = default;

void Directory::configure(const Torvex::XML::Configuration& config, const Torvex::Time::Clock& clock) {
  if (configured.load(std::memory_order_acquire)) return;
  Torvex::XML::Element* element = config.get_element("directory");
  if (!element) return;
  // A present but empty suffix switches those files off.
  index_suffix = element->get_child("index").get_attr("suffix", ".hvi2");
  frames_suffix = element->get_child("frames").get_attr("suffix", ".hvf");
  // The providers built next already rate their assets from the index files.
  suffixes_read.store(true, std::memory_order_release);
  ProviderList built;
  for (auto* child : child_elements(*element)) {
    if (child->name == "index" || child->name == "frames") continue;
    if (!add_provider(*child, clock, built)) {
      Torvex::Log::Error log;
      log << "Failed to create directory provider from XML:\n" << *child << std::flush;
    }
  }
  providers = std::move(built);
  configured.store(true, std::memory_order_release);
}

bool Directory::add_provider(Torvex::XML::Element& element, const Torvex::Time::Clock& clock, ProviderList& list) {
  std::unique_ptr<DirectoryProvider> provider =
      provider_registry.create(element.name, ProviderSetup{element, *this, clock});
  if (!provider) return false;
  list.push_back(std::move(provider));
  return true;
}

const Directory::ProviderList* Directory::get_providers() const {
  return configured.load(std::memory_order_acquire) ? &providers : nullptr;
}

bool Directory::find(const std::string& asset_id, AssetInfo& info) {
  if (const auto* list = get_providers()) {
    for (const auto& p : *list)
      if (p->lookup(asset_id, info)) return true;
  }
  return false;
}

bool Directory::lookup(const std::string& asset_id, AssetInfo& info) {
  if (find(asset_id, info)) return true;
  Torvex::Log::Error log;
  log << "Unknown asset ID " << asset_id << std::endl;
  return false;
}

void Directory::reload() {
  Torvex::Log::Summary log;
  log << "Reloading directory providers" << std::endl;
  if (const auto* list = get_providers()) {
    for (const auto& p : *list) p->reload();
  }
}

std::string Directory::get_index_path(const std::string& path) const {
  if (!suffixes_read.load(std::memory_order_acquire) || index_suffix.empty()) return std::string();
  return path + index_suffix;
}

std::string Directory::get_frames_path(const std::string& path) const {
  if (!suffixes_read.load(std::memory_order_acquire) || frames_suffix.empty()) return std::string();
  return path + frames_suffix;
}

PlaylistItem Directory::file_item(const std::string& id, const std::string& path, int stated_rate) const {
  PlaylistItem item;
  item.id = id;
  item.type = "file";
  item.path = path;
  item.index_path = get_index_path(path);
  item.frames_path = get_frames_path(path);
  // Rated by an index of another file it would be admitted and paced at a
  // rate that is none of its own.
  if (!item.index_path.empty() && index_fit(path, item.index_path) == IndexFit::BEYOND) {
    item.index_path.clear();
    item.frames_path.clear();
  }
  item.rate = paced_rate(item.index_path, stated_rate);
  item.length = Torvex::File::Path(path).length();
  return item;
}

int Directory::paced_rate(const std::string& index_path, int stated_rate) {
  if (index_path.empty()) return stated_rate;
  Index2::Reader reader(index_path);
  if (!reader.is_valid()) return stated_rate;
  const int rate = reader.get_bitrate();
  if (rate == 0) return stated_rate;
  Torvex::Log::Detail detail;
  detail << "Index gives rate of " << rate << " bits/sec";
  if (stated_rate != 0 && stated_rate != rate) detail << " - stated rate of " << stated_rate << " not used";
  detail << std::endl;
  return rate;
}

Directory::IndexFit Directory::index_fit(const std::string& path, const std::string& index_path) {
  Index2::Reader reader(index_path);
  if (!reader.is_valid()) return IndexFit::NONE;
  struct stat status {};
  if (::stat(index_path.c_str(), &status) != 0) return IndexFit::NONE;
  // Blocks read as the reader finds its last one, but without its Errors: a
  // clip with one PCR has an index without a time, and that is no fault. A
  // block the indexer cannot have written is named by the reader; the last
  // is read after the one before it, to be judged with it, since it gives
  // the file's rate and duration.
  const auto size = static_cast<std::uint64_t>(status.st_size);
  const std::uint64_t block_size = reader.get_block_size();
  const std::uint64_t last_position = size - size % block_size - block_size;
  Index2::Block first(reader.get_block_size()), before(reader.get_block_size()), last(reader.get_block_size());
  const bool read = size >= 2 * block_size && reader.read_block(block_size, first) &&
                    (last_position == block_size || reader.read_block(last_position - block_size, before)) &&
                    reader.read_block(last_position, last);
  if (reader.found_bad_block()) return IndexFit::BEYOND;
  if (!read || !(last.npt > 0)) return IndexFit::UNTIMED;
  // A file that is not there fails to open on its own.
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return IndexFit::FITS;
  // An index that ends before its file does is one of a file still being
  // written, and fits; one whose last block lies past the end was made of
  // another, longer file, whose times and rates would pace and seek this
  // one by bytes it does not have.
  const auto length = static_cast<std::uint64_t>(file.st_size);
  const bool first_beyond = first.offset > length;
  if (!first_beyond && last.offset <= length) return IndexFit::FITS;
  std::ostringstream line;
  line << "Index file " << index_path << " does not fit " << path << ": its " << (first_beyond ? "first" : "last")
       << " block is at offset " << (first_beyond ? first.offset : last.offset) << ", past the file's end at " << length
       << " - index not used";
  // Found again at every lookup of the asset and every reload.
  if (Index2::SaidOnce::shared().first(index_path, Index2::FileVersion::of(status), "does not fit", line.str()))
    Torvex::Log::Error() << line.str() << std::endl;
  return IndexFit::BEYOND;
}

}  // namespace Halvern::Streamer
