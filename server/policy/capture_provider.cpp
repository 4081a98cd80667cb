/*
 * Turns an asset id into a question to a capture service on the bus, and its answer into playlists
 * of recorded files. lookup strips the prefix, has parse split the rest into a Query, and builds
 * the request from the fields that are set, filling in a window near the present when neither an
 * event nor a from time is given. Each file in the reply must then pass the media roots, length
 * and index tests. Results gather in a copy of the caller's info, which replaces the original only
 * once the whole lookup has succeeded.
 */
#include "policy/capture_provider.h"

#include <list>
#include <memory>

#include "core/directory.h"
#include "core/xml_namespace.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/escape.h"
#include "foundation/log/stream.h"
#include "foundation/text/lines.h"
#include "foundation/time/stamp.h"
#include "foundation/xml/element.h"
#include "messaging/tessel/bus_interface.h"
#include "messaging/tessel/message.h"
#include "policy/bus_service.h"

namespace Halvern::Streamer {
namespace {

Torvex::Init::AutoRegister<DirectoryProvider, CaptureProvider, const ProviderSetup&> registration(
    &Directory::provider_registry, "capture");

// What the rest of an id after the prefix asks for; "" for what it does not
// give.
struct Query {
  std::string channel;
  std::string event;
  std::string from;
  std::string to;
  std::string duration;
};

// The first field is the channel; after it, a keyword takes the field that follows and anything
// else is a from time. "ch1/T1/for/60" gives channel "ch1", from "T1" and duration "60". When a
// field is given twice the later one wins.
Query parse(const std::string& rest) {
  const std::list<std::string> split = Torvex::Text::split(rest, '/', true);
  const std::vector<std::string> fields(split.begin(), split.end());
  Query query;
  query.channel = fields.front();
  for (std::size_t i = 1; i < fields.size(); i++) {
    const std::string& field = fields[i];
    std::string* value = field == "event"  ? &query.event
                         : field == "from" ? &query.from
                         : field == "to"   ? &query.to
                         : field == "for"  ? &query.duration
                                           : nullptr;
    // A keyword with nothing after it is a from time like any other field.
    if (value && i + 1 < fields.size())
      *value = fields[++i];
    else
      query.from = field;
  }
  return query;
}

// One element child with one attribute.
void add(Torvex::XML::Element& parent, const std::string& name, const std::string& attr, const std::string& value) {
  parent.add(name)->set_attr(attr, value);
}

// The NPT and wall-clock time of the reply's hv:start or hv:end.
void read_point(Torvex::XML::Element& response, const std::string& name, double& npt, Torvex::Time::Stamp& time) {
  // The reply's times are optional: without an npt attribute the position is 0, and callers test
  // the stamp with valid() before using it.
  const Torvex::XML::Element& point = response.get_child(name);
  npt = point.get_attr_real("npt", 0.0);
  time = Torvex::Time::Stamp(point.get_attr("time"));
}

}  // namespace

// The clock is held by reference, so it must outlive the provider.
CaptureProvider::CaptureProvider(const ProviderSetup& setup)
    : DirectoryProvider(setup),
      clock(setup.clock),
      prefix(config_accessor.get_value("asset/@prefix", "")),
      live_delay(config_accessor.get_value("live/@delay", "30")),
      live_limit(config_accessor.get_value("live/@limit", "15")),
      roots(config) {
  Torvex::Log::StreamSet log;
  log.summary << "Creating capture lookup directory provider '" << id << "' on prefix '" << prefix << "'" << std::endl;
  log.detail << "Live delay " << live_delay.seconds() << "s, limit " << live_limit.seconds() << "s" << std::endl;
  for (const std::string& root : roots.list()) log.detail << "- media root " << root << std::endl;
  if (roots.empty())
    log.error << "Capture lookup directory provider '" << id
              << "' has no media roots: every file the capture service names is refused" << std::endl;
}

bool CaptureProvider::lookup(const std::string& asset_id, AssetInfo& info) {
  // Ids with another prefix are turned away before anything is logged or sent. An id shorter than
  // the prefix does not match either, so the substr below always starts within the string, and an
  // empty prefix takes every id.
  if (asset_id.compare(0, prefix.size(), prefix) != 0) return false;
  Torvex::Log::StreamSet log;
  const std::string shown = Torvex::Log::escape(asset_id);
  log.detail << "Looking up asset '" << shown << "' in capture" << std::endl;
  std::shared_ptr<Torvex::Tessel::BusInterface> bus = bus_for_lookup();
  if (!bus) return false;

  Query query = parse(asset_id.substr(prefix.size()));
  // Work goes on in a copy because a bad file can end the lookup after earlier playlists were
  // already added.
  AssetInfo result = info;
  // Holds until something bounds the request: an event, an end or a duration clears it. A from
  // time alone leaves it set, since such a request has a start but no end.
  bool live = true;
  auto document = std::make_unique<Torvex::XML::Element>("hv:capture-playlist-request");
  document->set_attr("xmlns:hv", XML_NAMESPACE);
  add(*document, "hv:channel", "id", query.channel);
  std::string line = "Requesting capture playlist for " + query.channel;
  if (!query.event.empty()) {
    line += ", event " + query.event;
    add(*document, "hv:event", "id", query.event);
    live = false;
  }
  if (!query.from.empty()) {
    line += ", from " + query.from;
    // The id as asked already holds a fixed start, so looking it up again asks for the same start.
    result.id = asset_id;
    add(*document, "hv:start", "time", query.from);
  }
  if (!query.to.empty()) {
    line += ", to " + query.to;
    add(*document, "hv:end", "time", query.to);
    live = false;
  }
  if (!query.duration.empty()) {
    line += ", for " + query.duration;
    add(*document, "hv:duration", "time", query.duration);
    live = false;
  }
  // With neither an event nor a start, the window is derived from the clock. At 12:00:00 with a
  // delay of 30 s and a limit of 15 s it runs from 11:59:30 to 11:59:45.
  if (query.event.empty() && query.from.empty()) {
    const Torvex::Time::Stamp start = clock.wall() - live_delay;
    query.from = start.iso_minimal();
    add(*document, "hv:start", "time", query.from);
    // A to time given in the id was put into the document above, so an end is added here only when
    // there was none.
    if (query.to.empty()) {
      query.to = (start + live_limit).iso_minimal();
      add(*document, "hv:end", "time", query.to);
    }
    line += ", live from " + query.from + " to " + query.to;
    // Writes the computed start into the id, where parse reads it back as a bare from time. A
    // later lookup of this id then keeps that start instead of working out a new one from the
    // clock.
    result.id = prefix + query.channel + "/" + query.from;
  }
  log.detail << Torvex::Log::escape(line) << std::endl;

  Torvex::Tessel::Message request("halvern.capture.playlist.request", std::move(document), true, "");
  Torvex::Tessel::Message reply;
  if (!ask_service(*bus, request, "halvern.capture.playlist.response", "Capture playlist lookup", reply)) return false;

  Torvex::XML::Element& response = reply.get_body("hv:capture-playlist-response");
  log.detail << "Capture lookup files:" << std::endl;
  for (Torvex::XML::Element* listed : response.get_children("hv:playlist")) {
    Playlist playlist;
    playlist.id = result.id;
    playlist.live = live;
    for (Torvex::XML::Element* file : listed->get_children("hv:file")) {
      const std::string path = file->get_attr("path");
      const std::string path_shown = Torvex::Log::escape(path);
      // Tested before file_item, which looks at the file itself, so nothing is read outside the
      // roots.
      if (!roots.contains(path)) {
        log.error << "File " << path_shown << " returned from capture lookup is outside the media roots" << std::endl;
        return false;
      }
      // The reply names files only by path, so the path also serves as the item's id. No fallback
      // rate is passed, which is why a missing index is an error below.
      PlaylistItem item = directory.file_item(path, path);
      if (item.length == 0) {
        log.error << "File " << path_shown << " returned from capture lookup is non-existent or empty" << std::endl;
        return false;
      }
      if (item.rate == 0) {
        log.error << "File " << path_shown << " returned from capture lookup with no valid index" << std::endl;
        return false;
      }
      log.detail << " - " << path_shown << std::endl;
      playlist.items.push_back(std::move(item));
    }
    // Both points are children of the response, not of the playlist being read, so every playlist
    // in a reply shares one start and end.
    read_point(response, "hv:start", result.start_npt, result.start_time);
    read_point(response, "hv:end", result.end_npt, result.end_time);
    log.detail << "Capture lookup returned playlist of " << playlist.items.size() << " files, start NPT "
               << result.start_npt << " end NPT " << result.end_npt << std::endl;
    if (result.start_time.valid()) log.detail << "Start time " << result.start_time.iso() << std::endl;
    if (result.end_time.valid()) log.detail << "End time " << result.end_time.iso() << std::endl;
    // Seconds of the asked window the playlists do not cover; a from time
    // that is no time, or a playlist that begins earlier, leaves none.
    const Torvex::Time::Stamp asked(query.from);
    if (asked.valid() && result.start_time.valid()) {
      // Asked from 10:00:00 and answered from 10:00:04, 4 seconds are missing; answered from
      // 09:59:58, the difference is -2 and is stored as 0.
      const double missing = (result.start_time - asked).seconds();
      result.missing_before = missing > 0 ? missing : 0;
      log.detail << "Missing time before playlist: " << result.missing_before << "s" << std::endl;
    }
    result.variants.push_back(std::move(playlist));
  }
  result.live = live;
  if (result.variants.empty()) {
    log.error << "Asset '" << shown << "' not found in capture" << std::endl;
    return false;
  }
  // The one place where the caller's info is written.
  info = std::move(result);
  return true;
}

}  // namespace Halvern::Streamer
