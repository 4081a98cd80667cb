#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "control/stream_access.h"
#include "core/stream_controller.h"
#include "foundation/mt/mutex.h"
#include "foundation/xml/element.h"

namespace Halvern::Streamer {

// Keeps the streams listed in stream files running: reload starts what is
// new, restarts what changed and stops what is no longer listed; tick keeps
// every stream alive. Streams and assets are reached through StreamAccess.
//
// Configuration: "search" children, each with "directory" and "pattern"
// (glob, default "*"). Stream files have the root "streams" and hold
// "stream" elements: "content" (asset id), "id" (default: content),
// "output" and "destination" children with "address" and "port".
//
// Thread contract: tick on the main thread; reload on the main thread, the
// signal thread or a message worker.
// Locks: `reload_mutex` makes reloads one at a time and is held for a whole
// reload, while streams start and stop; `streams_mutex` guards `streams` and
// is held only to read or change the map, never across a stream start, stop
// or keep-alive. So a tick never waits for a reload, and the "started"
// notification of a stream that reload starts needs neither lock.
// Lock order: reload_mutex, then streams_mutex.
class PermanentController : public StreamController {
public:
  struct PermanentStream {
    std::uint64_t stream_id = 0;
    std::string digest;  // MD5 of the stream element and its asset's playlists
  };

  // On the server's stream manager: the form the "permanent" factory makes.
  explicit PermanentController(Torvex::XML::Element& configuration);
  // stream_access must outlive the controller.
  PermanentController(Torvex::XML::Element& configuration, StreamAccess& stream_access);

  void reload() override;
  void tick() override;

  // Starts, restarts or leaves one "stream" element and strikes its id from
  // not_seen. Called by reload with reload_mutex held.
  void start_stream(Torvex::XML::Element& stream, std::set<std::string>& not_seen);

  // A copy of the map, for status and tests.
  std::map<std::string, PermanentStream> get_streams() const;

private:
  void read_search(Torvex::XML::Element& search, std::set<std::string>& not_seen);

  StreamAccess& access;
  Torvex::MT::Mutex reload_mutex;
  mutable Torvex::MT::Mutex streams_mutex;
  std::map<std::string, PermanentStream> streams;  // by permanent id; under streams_mutex
};

}  // namespace Halvern::Streamer
