#pragma once

#include <string>

#include "core/directory_provider.h"
#include "foundation/time/clock.h"
#include "foundation/time/duration.h"
#include "policy/media_roots.h"

namespace Torvex::XML {
class Element;
}

namespace Halvern::Streamer {

// "capture": asks the capture service on the bus for the recorded files of
// a channel, for an event, a time window or a live window, and answers with
// one playlist per variant and the window's place in them.
//
// An id is asset/@prefix followed by "<channel>[/<field>...]", fields being
// "event/<id>", "from/<time>", "to/<time>", "for/<duration>" or a bare from
// time. Without an event or a from time the window is live: it starts
// live/@delay (30 s) before the server clock's now and, without a to time, lasts live/@limit
// (15 s); its playlists carry the id prefix + channel + "/" + start, so the
// core's refresh asks again from the same start.
//
//   request  "halvern.capture.playlist.request"
//            <hv:capture-playlist-request> hv:channel, hv:event, hv:start,
//            hv:end, hv:duration (each with id or time)
//   reply    "halvern.capture.playlist.response"
//            <hv:capture-playlist-response> hv:playlist* (hv:file path=)*,
//            hv:start and hv:end (npt=, time=)
//
// Every file must lie under one of the "root" directories of the element
// (see MediaRoots), exist and have an index; otherwise the whole lookup
// fails and the caller's info is left as it was.
//
// Thread contract: the settings are fixed by the constructor, so lookup runs
// on any number of threads at once; it blocks its caller for the bus round
// trip (at most the bus client's reply time-out) and one size query and
// index read per file.
class CaptureProvider : public DirectoryProvider {
public:
  explicit CaptureProvider(const ProviderSetup& setup);

  bool lookup(const std::string& asset_id, AssetInfo& info) override;

private:
  const Torvex::Time::Clock& clock;  // the live window's now
  const std::string prefix;
  const Torvex::Time::Duration live_delay;
  const Torvex::Time::Duration live_limit;
  const MediaRoots roots;
};

}  // namespace Halvern::Streamer
