/*
 * Sums up a playlist by walking its items in order, and cuts it to a range of playlist NPT. Both
 * cuts add up item durations to turn a playlist NPT into an in-file one. Since skip_to moves
 * starts, an NPT given to truncate afterwards counts from the new beginning.
 */
#include "core/playlist.h"

#include <sys/stat.h>

#include <cerrno>

namespace Halvern::Streamer {

double Playlist::get_duration() const {
  double total = 0.0;
  for (const auto& item : items) total += item.get_duration();
  return total;
}

std::uint64_t Playlist::get_length() const {
  std::uint64_t total = 0;
  for (const auto& item : items) total += item.get_length();
  return total;
}

int Playlist::get_max_rate() const {
  int best = 0;
  for (const auto& item : items)
    if (item.rate > best) best = item.rate;
  return best;
}

std::string Playlist::missing_file() const {
  for (const PlaylistItem& item : items) {
    if (item.path.empty()) continue;
    struct stat status {};
    // Other failures, such as a denied permission, do not count as missing.
    if (::stat(item.path.c_str(), &status) != 0 && errno == ENOENT) return item.path;
  }
  return "";
}

void Playlist::truncate(double npt) {
  double c = 0.0;
  for (auto& item : items) {
    double d = item.get_duration();
    // With two items of 10 s, the second starting at 5, an end of 14 gives the first -1 and the
    // second 14 - 10 + 5 = 9.
    if (c < npt && npt < c + d)
      item.early_end = npt - c + item.start;
    else if (c < npt)
      item.early_end = -1.0;
    else
      item.early_end = 0.0;
    c += d;
  }
}

void Playlist::skip_to(double npt) {
  // Removed items still count in c, so the moved start is measured in the
  // playlist's NPT before the cut.
  double c = 0.0;
  auto it = items.begin();
  while (it != items.end()) {
    double e = c + it->get_duration();
    if (npt > e) {
      it = items.erase(it);
      c = e;
      continue;
    }
    if (npt > c && npt != e) it->start += npt - c;
    return;
  }
}

std::string Playlist::str() const {
  std::string text = "[";
  for (const auto& item : items) text += item.str();
  text += ']';
  if (loop) text += '+';
  return text;
}

}  // namespace Halvern::Streamer
