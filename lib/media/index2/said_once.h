#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Halvern::Index2 {

// One version of a file: a new file at its path, or the same file written
// again (its size or modification time changed), is another. Its inode's
// change time is no part of it: that moves when the file is merely renamed
// away or linked, and an input still reading it meets the same bytes.
struct FileVersion {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // ns

  bool operator==(const FileVersion&) const = default;

  static FileVersion of(const struct stat& status);
  // None when the file cannot be looked at.
  static std::optional<FileVersion> of(int fd);
  static std::optional<FileVersion> of(const std::string& path);
  // `before`, looked at before reading the open file, when the file is still
  // that version: the version the bytes read in between came from. None
  // when it has changed meanwhile.
  static std::optional<FileVersion> unchanged_since(const std::optional<FileVersion>& before, int fd);
};

// What has been said about the content of index files, so that a line about
// a file's content (a bad block, a header that is no HVI2 header, an index
// that does not fit its file) is logged once for each version of the file,
// however many times it is opened, looped, played by other streams, read
// again by a directory reload, or met by another reader of it; a line about
// an event is no business of this.
//
// Files are known by device and inode, so that an input still reading a
// file that a new one has replaced at its path (as tsindexer replaces an
// index) does not say again what was said of it. A file written again in
// place keeps what was said of its last MOST_VERSIONS versions, so that a
// reader still holding bytes of the version before, told of after the new
// one, says nothing again either. The caller tells the version the bytes
// were read from, not the one the file has when it is told.
//
// Memory: an entry for each file something was said of, holding for each
// of its last versions each kind of fault its callers name (a handful) with
// at most MOST_PLACES places of it; entries of files that are no longer at
// their path as they were last told of (gone, replaced or changed) are
// dropped each time the count of entries has doubled. So it is bounded by
// the number of index files with a fault, not by how long the server runs.
// Threads: any, at once (the file input on the main thread and on the
// threads that start streams, the directory on those that look assets up).
class SaidOnce {
public:
  static constexpr std::size_t MOST_PLACES = 64;
  static constexpr std::size_t MOST_VERSIONS = 4;

  // True the first time `fault` is told of this version of the file, found
  // at `path`, at `place` (for a fault that a file can have in many places:
  // the words that tell it from the others): the caller says it then. A file
  // whose version is not known is told of every time. Once a fault has been
  // told of at MOST_PLACES places of a version, it is not said at others.
  bool first(const std::string& path, const std::optional<FileVersion>& version, const std::string& fault,
             const std::string& place = "");
  // As first, with the version of the file open at `fd` now.
  bool first(const std::string& path, int fd, const std::string& fault, const std::string& place = "") {
    return first(path, FileVersion::of(fd), fault, place);
  }

  std::size_t files() const;

  // The one the server's readers share.
  static SaidOnce& shared();

private:
  struct Fault {
    std::string name;
    std::vector<std::string> places;
  };
  struct VersionSaid {
    FileVersion version;
    std::vector<Fault> faults;
  };
  struct Said {
    std::string path;                   // where it was found last
    std::vector<VersionSaid> versions;  // the one told of first leads
  };
  struct FileKey {
    std::uint64_t device;
    std::uint64_t inode;
    bool operator==(const FileKey&) const = default;
  };
  struct FileKeyHash {
    std::size_t operator()(const FileKey& key) const {
      return std::hash<std::uint64_t>()(key.inode ^ key.device << 48);
    }
  };
  // Drops the entries of files no longer at their path as they were; the
  // files are looked at without the lock held.
  void sweep();

  static constexpr std::size_t FIRST_SWEEP = 64;

  mutable std::mutex mutex;  // guards said, sweep_at and sweeping
  std::unordered_map<FileKey, Said, FileKeyHash> said;
  std::size_t sweep_at = FIRST_SWEEP;
  bool sweeping = false;
};

}  // namespace Halvern::Index2
