// Playlists of the HTTP Live Streaming controller: session creation and
// reload, variant and media playlists.
#include <cctype>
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

}  // namespace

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

  response.headers.put("Content-Type", "application/vnd.apple.mpegurl");
  response.body = "#EXTM3U\n#EXT-X-VERSION:1\n";
  if (variant < 0 && count >= 2)
    response.body += variant_playlist(asset, info, licence);
  else
    response.body += media_playlist(asset, variant, info, created, licence);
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
                                          Torvex::Time::Stamp created, const std::string& licence) {
  Torvex::Log::StreamSet log;
  const int t = target_duration;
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

  Playlist playlist = info.variants[variant < 0 ? 0 : static_cast<std::size_t>(variant)];
  if (info.start_time.valid()) {
    const std::string when = info.start_time.iso();
    text << "#EXT-X-PROGRAM-DATE-TIME:" << when << "\n";
    log.detail << "Adding #EXT-X-PROGRAM-DATE-TIME:" << when << std::endl;
  }
  const int start = whole_seconds(info.start_npt);
  playlist.skip_to(start - start % t);

  double length = playlist.get_duration();
  if (info.end_npt != 0.0) length = info.end_npt - info.start_npt;
  if (playlist.live) {
    const int whole = whole_seconds(length);
    length = whole - whole % t;
  }
  if (!(length < 1e9)) length = 0;

  int first = 0;
  if (info.live && created.valid()) {
    const double age = (clock.wall() - created).seconds();
    const int x = whole_seconds(age - (t + 0.5) * 0.5);
    first = x / t;
    log.detail << "Live stream continues with sequence " << first << std::endl;
    if (first != 0) text << "#EXT-X-MEDIA-SEQUENCE:" << first << "\n";
  }

  const std::string& asset_id = info.id.empty() ? asset : info.id;
  if (length > 0) {
    int k = first;
    for (double covered = 0.0; covered < length; covered += t, ++k) {
      text << "#EXTINF:" << t << ", none\n" << chunk_prefix << "/" << asset_id << "?seq=" << k;
      if (variant > 0) text << "&variant=" << variant;
      text << "\n";
    }
  }
  if (!playlist.live) text << "#EXT-X-ENDLIST\n";
  return text.str();
}

}  // namespace Halvern::Streamer
