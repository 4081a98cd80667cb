// Playlists of the HTTP Live Streaming controller: session creation and
// reload, variant and media playlists.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "control/hls_controller.h"
#include "foundation/log/stream.h"
#include "foundation/misc/property_list.h"
#include "foundation/misc/secure_random.h"
#include "foundation/text/numbers.h"

namespace Halvern::Streamer {

namespace {

// Every byte but the unreserved ones as %XX: the value can neither end the
// quoted URI nor add parameters to it.
std::string percent_encode(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// Whole seconds of a time from the directory or the clock, truncated toward
// zero; nonsense (not a number, or beyond thirty years) counts as 0.
int whole_seconds(double seconds) {
  constexpr double LIMIT = 1e9;
  return seconds > -LIMIT && seconds < LIMIT ? static_cast<int>(seconds) : 0;
}

// Seconds of media a playlist plays: each item up to its configured end,
// where its duration would count an end inside the data as no end at all.
double playable_seconds(const Playlist& playlist) {
  double total = 0;
  for (const PlaylistItem& item : playlist.items)
    if (item.rate > 0) total += static_cast<double>(item.get_length()) * 8.0 / item.rate;
  return total;
}

// An entry's duration: whole seconds as an integer, else to the millisecond
// above (so a short last segment never reads as 0).
std::string entry_duration(double seconds, bool& fractional) {
  const auto ms = static_cast<long long>(std::ceil(seconds * 1000.0 - 1e-6));
  fractional = ms % 1000 != 0;
  if (!fractional) return std::to_string(ms / 1000);
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", ms / 1000, ms % 1000);
  std::string shown = text;
  return shown.erase(shown.find_last_not_of('0') + 1);
}

}  // namespace

std::string HLSController::segment_name(const std::string& asset_id) {
  return asset_id.ends_with(".ts") ? asset_id : asset_id + ".ts";
}

bool HLSController::file_gone(const std::string& asset, const AssetInfo& info, int variant) {
  const std::size_t count = info.variants.size();
  const std::size_t first = variant < 0 ? 0 : static_cast<std::size_t>(variant);
  const std::size_t last = variant < 0 && count >= 2 ? count : first + 1;
  for (std::size_t v = first; v < last && v < count; ++v) {
    const std::string missing = info.variants[v].missing_file();
    if (missing.empty()) continue;
    Torvex::Log::Error() << "HLS asset " << asset << " has no file " << missing << ": " << std::strerror(ENOENT)
                         << std::endl;
    return true;
  }
  return false;
}

double HLSController::listed_length(const AssetInfo& info, int variant, bool& live) const {
  live = false;
  const auto v = static_cast<std::size_t>(variant < 0 ? 0 : variant);
  if (v >= info.variants.size()) return 0;
  const int t = target_duration;
  Playlist playlist = info.variants[v];
  const int start = whole_seconds(info.start_npt);
  playlist.skip_to(start - start % t);
  live = playlist.live;
  double length = live ? playlist.get_duration() : playable_seconds(playlist);
  if (info.end_npt != 0.0) length = info.end_npt - info.start_npt;
  if (live) {
    const int whole = whole_seconds(length);
    length = whole - whole % t;
  }
  return length > 0 && length < PlaylistItem::MAX_NPT ? length : 0;
}

bool HLSController::write_playlist(std::uint64_t session_id, const std::string& asset, int variant,
                                   const std::string& licence, const Torvex::SSL::ClientDetails& client,
                                   Torvex::Web::HTTPMessage& response) {
  if (variant < 0)
    Torvex::Log::Summary() << "HLS request for " << asset << " from " << client << std::endl;
  else
    Torvex::Log::Detail() << "HLS variant #" << variant << " requested for " << asset << std::endl;

  AssetInfo info;
  Torvex::Time::Stamp created;
  bool reloading = false;
  if (session_id) {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    auto found = sessions.find(session_id);
    if (found != sessions.end() && found->second.asset == asset && found->second.variant == variant) {
      Torvex::Log::Detail() << "HLS session " << Torvex::Text::i64tox(session_id) << " reloading" << std::endl;
      info = found->second.info;
      created = found->second.created;
      reloading = true;
    }
  }
  if (!reloading) {
    session_id = new_session_id();
    response.headers.put("Set-Cookie", session_cookie(session_id));
    if (!access.lookup_asset(asset, info)) return error(response, 404, "Not found");
  }
  // Asked for again, too: the file may have gone since.
  if (file_gone(asset, info, variant)) return error(response, 404, "Not found");
  if (!reloading) {
    Torvex::MT::RMutex::Lock guard(sessions_mutex);
    Session& session = get_session(session_id);
    session.asset = asset;
    session.variant = variant;
    session.info = info;
    created = session.created;
    Torvex::Log::Detail() << "Created session " << Torvex::Text::i64tox(session_id) << std::endl;
  }

  const std::size_t count = info.variants.size();
  if (variant >= 0 && static_cast<std::size_t>(variant) >= count) {
    Torvex::Log::Error() << "Variant #" << variant << " not available - only " << count << " exist" << std::endl;
    return error(response, 404, "Not found");
  }
  if (count == 0) return error(response, 404, "Not found");

  if (variant < 0 && count >= 2) {
    response.body = "#EXTM3U\n#EXT-X-VERSION:1\n" + variant_playlist(asset, info, licence);
  } else {
    bool fractional = false;
    const std::string text = media_playlist(asset, variant, info, created, licence, fractional);
    if (text.empty()) return error(response, 500, "Internal Server Error");
    // Durations with a fraction need the protocol's version 3.
    response.body = std::string("#EXTM3U\n#EXT-X-VERSION:") + (fractional ? "3" : "1") + "\n" + text;
  }
  response.headers.put("Content-Type", "application/vnd.apple.mpegurl");
  return true;
}

// The id is a bearer token for the session and its stream: drawn from the
// cryptographic source, never 0 and never one in use.
std::uint64_t HLSController::new_session_id() {
  Torvex::MT::RMutex::Lock guard(sessions_mutex);
  for (;;) {
    const std::uint64_t candidate = Torvex::Misc::secure_random_64();
    if (candidate && !sessions.count(candidate)) return candidate;
  }
}

std::string HLSController::session_cookie(std::uint64_t session_id) const {
  // Scripts have no business with the token, and under TLS it must never
  // travel in the clear.
  std::string cookie = "session=" + Torvex::Text::i64tox(session_id) + "; path=/; HttpOnly";
  if (serves_tls()) cookie += "; Secure";
  return cookie;
}

std::string HLSController::variant_playlist(const std::string& asset, const AssetInfo& info,
                                            const std::string& licence) {
  Torvex::Log::Detail log;
  log << "HLS outputting variant playlist:" << std::endl;
  std::ostringstream text;
  for (std::size_t i = 0; i < info.variants.size(); ++i) {
    const int rate = info.variants[i].get_max_rate();
    log << "  " << i << ": bandwidth " << rate << std::endl;
    text << "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=" << rate << "\n"
         << playlist_prefix << "/" << asset << "?variant=" << i;
    if (!licence.empty()) text << "&licence=" << Torvex::Web::URL::encode(licence, true);
    text << "\n";
  }
  return text.str();
}

std::string HLSController::media_playlist(const std::string& asset, int variant, const AssetInfo& info,
                                          Torvex::Time::Stamp created, const std::string& licence, bool& fractional) {
  Torvex::Log::StreamSet log;
  const int t = target_duration;
  bool live_playlist = false;
  const double length = listed_length(info, variant, live_playlist);
  // Counted before anything is built: a wrong rate or window can ask for
  // millions of entries.
  const auto entries = length > 0 ? static_cast<long long>(std::ceil(length / t)) : 0;
  if (entries > max_entries) {
    log.error << "HLS playlist of " << asset << " would list " << entries << " segments, more than " << max_entries
              << " (playlist/@max-entries) - refused" << std::endl;
    return "";
  }
  log.detail << "HLS outputting leaf playlist, variant " << variant << std::endl;
  std::ostringstream text;
  text << "#EXT-X-TARGETDURATION:" << t << "\n";

  if (!encryption_type.empty() && (encryption_force || !licence.empty())) {
    // The licence is the player's secret: it goes into the key URI encoded,
    // so it cannot break out of the quotes, and never into the log.
    Torvex::Misc::PropertyList variables;
    variables.add("ASSET", asset);
    variables.add("LICENCE", percent_encode(licence));
    const std::string key = "#EXT-X-KEY:METHOD=" + encryption_type + ",URI=\"";
    text << key << variables.interpolate(encryption_url_template) << "\"\n";
    variables.add("LICENCE", licence.empty() ? "" : "(licence)");
    log.detail << "Adding " << key << variables.interpolate(encryption_url_template) << "\"" << std::endl;
  }

  if (info.start_time.valid()) {
    const std::string when = info.start_time.iso();
    text << "#EXT-X-PROGRAM-DATE-TIME:" << when << "\n";
    log.detail << "Adding #EXT-X-PROGRAM-DATE-TIME:" << when << std::endl;
  }

  int first = 0;
  if (info.live && created.valid()) {
    const double age = (clock.wall() - created).seconds();
    const int x = whole_seconds(age - (t + 0.5) * 0.5);
    first = x / t;
    log.detail << "Live stream continues with sequence " << first << std::endl;
    if (first != 0) text << "#EXT-X-MEDIA-SEQUENCE:" << first << "\n";
  }

  const std::string url_name = segment_name(info.id.empty() ? asset : info.id);
  for (long long i = 0; i < entries; ++i) {
    // Every entry lasts the target duration but the last, which lasts what
    // is left of the asset.
    const double duration = i + 1 < entries ? t : length - static_cast<double>(i) * t;
    bool part = false;
    text << "#EXTINF:" << entry_duration(duration, part) << ", none\n"
         << chunk_prefix << "/" << url_name << "?seq=" << first + i;
    fractional = fractional || part;
    if (variant > 0) text << "&variant=" << variant;
    text << "\n";
  }
  if (!live_playlist) text << "#EXT-X-ENDLIST\n";
  return text.str();
}

}  // namespace Halvern::Streamer
