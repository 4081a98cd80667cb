/*
 * Remembers which faults have been told about which version of a file, so that a caller can ask
 * first() whether to log. Files are keyed by device and inode, their versions told apart by size
 * and modification time as well. Once enough files have gathered, first() also sweeps out those
 * whose path no longer leads to the version last recorded.
 */
#include "media/index2/said_once.h"

#include <algorithm>
#include <utility>

namespace Halvern::Index2 {

namespace {

std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

FileVersion FileVersion::of(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::uint64_t>(status.st_size), nanoseconds(status.st_mtim)};
}

std::optional<FileVersion> FileVersion::of(int fd) {
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0) return std::nullopt;
  return of(status);
}

std::optional<FileVersion> FileVersion::of(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return of(status);
}

std::optional<FileVersion> FileVersion::unchanged_since(const std::optional<FileVersion>& before, int fd) {
  // A failed second stat gives nullopt, which differs from `before` too, so bytes read while the
  // file changed get no version.
  if (!before || of(fd) != before) return std::nullopt;
  return before;
}

SaidOnce& SaidOnce::shared() {
  static SaidOnce once;
  return once;
}

bool SaidOnce::first(const std::string& path, const std::optional<FileVersion>& version, const std::string& fault,
                     const std::string& place) {
  if (!version) return true;
  bool sweep_now = false;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    auto [at, added] = said.try_emplace(FileKey{version->device, version->inode});
    Said& file = at->second;
    // One inode can be met under another path after a rename; the sweep stats the path used last.
    if (file.path != path) file.path = path;
    auto told = std::find_if(file.versions.begin(), file.versions.end(),
                             [&](const VersionSaid& v) { return v.version == *version; });
    if (told == file.versions.end()) {
      // Versions stand in the order they were first told of, so the oldest goes and back() is the
      // newest, as sweep() expects.
      if (file.versions.size() >= MOST_VERSIONS) file.versions.erase(file.versions.begin());
      told = file.versions.insert(file.versions.end(), VersionSaid{*version, {}});
    }
    std::vector<Fault>& faults = told->faults;
    auto known = std::find_if(faults.begin(), faults.end(), [&](const Fault& f) { return f.name == fault; });
    if (known == faults.end()) known = faults.insert(faults.end(), Fault{fault, {}});
    std::vector<std::string>& places = known->places;
    if (std::find(places.begin(), places.end(), place) != places.end()) return false;
    // Once the list is full, new places are refused as well, which bounds both the memory and the
    // log lines of one fault.
    if (places.size() >= MOST_PLACES) return false;
    places.push_back(place);
    // Set under the lock, so that one thread sweeps at a time.
    if (added && said.size() >= sweep_at && !sweeping) sweep_now = sweeping = true;
  }
  // Called after the lock is released, since sweep() takes the same mutex, which is not recursive.
  if (sweep_now) sweep();
  return true;
}

std::size_t SaidOnce::files() const {
  const std::lock_guard<std::mutex> lock(mutex);
  return said.size();
}

void SaidOnce::sweep() {
  std::vector<std::pair<std::string, FileVersion>> known;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    known.reserve(said.size());
    for (const auto& [key, file] : said) known.emplace_back(file.path, file.versions.back().version);
  }
  // A stat may wait on a slow disk: no other reader waits with it.
  std::vector<FileVersion> stale;
  // A path that cannot be statted yields nullopt, unequal to any version, so deleted files count
  // as stale.
  for (const auto& [path, version] : known)
    if (FileVersion::of(path) != version) stale.push_back(version);
  const std::lock_guard<std::mutex> lock(mutex);
  for (const FileVersion& version : stale) {
    const auto at = said.find(FileKey{version.device, version.inode});
    // Unless told of again, as a new version, meanwhile.
    if (at != said.end() && at->second.versions.back().version == version) said.erase(at);
  }
  // Doubling spaces the sweeps out as the table grows: 1000 files left put the next at 2000,
  // unless FIRST_SWEEP is higher.
  sweep_at = std::max(FIRST_SWEEP, 2 * said.size());
  sweeping = false;
}

}  // namespace Halvern::Index2
