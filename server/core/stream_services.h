#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Torvex::XML {
class Configuration;
}

namespace Halvern::Streamer {

class Input;
class StreamController;
struct PlaylistItem;
struct AssetInfo;
struct StreamNotification;

// What a stream needs of the server around it. The stream manager provides
// it to every stream it builds; tests provide their own.
// Thread contract: `open_input` is called on the main thread, on the
// starting thread inside `Stream::start`, and on any thread that plans a
// play (the plan opens inputs of its own); `lookup` on the main thread;
// `notify` on the thread that caused the notification; `config` and
// `want_service` from any thread.
class StreamServices {
public:
  virtual ~StreamServices() = default;

  // A new, opened input for the item, or null.
  virtual std::unique_ptr<Input> open_input(const PlaylistItem& item) = 0;
  // Looks an asset up again (live playlist refresh); false if unknown.
  virtual bool lookup(const std::string& asset_id, AssetInfo& info) = 0;
  // Passes a stream notification to every controller.
  virtual void notify(const StreamNotification& notification) = 0;
  // The server's configuration.
  virtual const Torvex::XML::Configuration& config() = 0;
  // The id of the controller a stream belongs to, for its log name.
  virtual std::string controller_id(const StreamController* controller) = 0;
  // The stream wants a service pass soon (see Stream::want_service); from
  // any thread, the stream threads' send path included: no lock, no
  // allocation. Nothing by default: whoever calls `service` then decides.
  virtual void want_service(std::uint64_t /*stream_id*/) {}
};

}  // namespace Halvern::Streamer
