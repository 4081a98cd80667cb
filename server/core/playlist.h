#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/playlist_item.h"

namespace Halvern::Streamer {

// One variant of an asset: files played in order. Playlist NPT counts from
// the start of the first item, each item for its duration. A plain value:
// every stream keeps its own copy, nothing here is locked.
struct Playlist {
  std::string id;
  std::vector<PlaylistItem> items;
  bool loop = false;
  bool live = false;

  double get_duration() const;
  std::uint64_t get_length() const;
  int get_max_rate() const;
  // The path of the first of its files that does not exist, "" when each
  // does (or the system cannot tell).
  std::string missing_file() const;

  // Marks each item's early end for a playlist end NPT.
  void truncate(double npt);
  // Drops the items that end before npt and moves the start of the item
  // that holds it, so that the playlist begins at that playlist NPT.
  void skip_to(double npt);

  std::string str() const;
};

}  // namespace Halvern::Streamer
