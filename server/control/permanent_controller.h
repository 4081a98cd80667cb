#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "control/stream_access.h"
#include "core/stream_controller.h"
#include "core/stream_request.h"
#include "foundation/mt/mutex.h"
#include "foundation/xml/element.h"

namespace Halvern::Streamer {

// Keeps the streams listed in stream files running: reload starts what is
// new, restarts what changed and stops what is no longer listed; tick keeps
// every stream alive. Streams and assets are reached through StreamAccess.
//
// Configuration: "search" children, each with "directory" and "pattern"
// (glob, default "*"); "start/@threads" (default 8), how many streams a
// reload starts at once. Stream files have the root "streams" and hold
// "stream" elements: "content" (asset id), "id" (default: content),
// "output" and "destination" children with "address" and "port".
//
// A reload first reads every stream file and decides, on its own thread,
// what to start; then it starts those streams on up to start/@threads
// threads (its own among them), since a start reads and faults in megabytes
// of buffers; then it stops the streams no longer listed. It returns when
// every start has succeeded or failed: no starting thread outlives it.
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

  // A copy of the map, for status and tests.
  std::map<std::string, PermanentStream> get_streams() const;
  int get_start_threads() const { return start_threads; }

private:
  // A start a reload has decided on.
  struct Start {
    std::string permanent_id;
    std::string digest;
    std::uint64_t replaces = 0;  // the running stream it restarts; 0: none
    StreamRequest request;
    std::string source;    // "<stream file> line <n>", for the log
    std::string refusal;   // why it cannot start (a destination it cannot send to); "" when it can
    bool dropped = false;  // a later element of the same id replaced it
  };
  struct Starts {
    std::vector<Start> list;
    std::map<std::string, std::size_t> planned;  // the start in `list` of each id
  };

  // The reload's own thread, with reload_mutex held.
  void read_search(Torvex::XML::Element& search, std::set<std::string>& not_seen, Starts& starts);
  // Strikes the element's id from not_seen and, unless its stream runs
  // unchanged, adds its start to `starts` (a later element of the same id
  // takes the place of an earlier one). file: the stream file it is in.
  void plan(Torvex::XML::Element& element, const std::string& file, std::set<std::string>& not_seen, Starts& starts);
  // Runs every start not dropped, on up to start_threads threads, and
  // returns when all are done.
  void run_starts(std::vector<Start>& starts);
  // One start, on any of the starting threads.
  void launch(Start& start);

  StreamAccess& access;
  int start_threads = 8;
  Torvex::MT::Mutex reload_mutex;
  mutable Torvex::MT::Mutex streams_mutex;
  std::map<std::string, PermanentStream> streams;  // by permanent id; under streams_mutex
};

}  // namespace Halvern::Streamer
