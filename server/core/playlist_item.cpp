#include "core/playlist_item.h"

#include <algorithm>
#include <sstream>

#include "foundation/misc/saturate.h"

namespace Halvern::Streamer {

double PlaylistItem::get_duration() const {
  if (rate == 0) return 0.0;
  double d = static_cast<double>(length) * 8.0 / rate - start;
  // An end beyond the data (a file still being written) lengthens the
  // duration; an end inside the data does not shorten it.
  if (end != 0.0) return std::max(d, end - start);
  return d;
}

std::uint64_t PlaylistItem::get_length() const {
  std::uint64_t n = length;
  if (end != 0.0) {
    auto e = Torvex::Misc::saturate_cast<std::uint64_t>(rate * end * 0.125);
    n = std::min(n, e);
  }
  if (start != 0.0) {
    auto s = Torvex::Misc::saturate_cast<std::uint64_t>(rate * start * 0.125);
    // A start beyond the data leaves nothing to play rather than wrapping.
    n = s >= n ? 0 : n - s;
  }
  return n;
}

std::string PlaylistItem::str() const {
  std::ostringstream os;
  os << '{' << id << '|' << type << '|' << path << '|' << rate << '|' << length << '|' << start << '|' << end << '|'
     << early_end << '}';
  return os.str();
}

}  // namespace Halvern::Streamer
