#pragma once

#include <string>

#include "core/admission_result.h"
#include "foundation/time/clock.h"

namespace Torvex::XML {
class Configuration;
}

namespace Halvern::Streamer {

class RealtimeScheduler;
class StreamController;
struct AssetInfo;
struct StreamNotification;
struct StreamRequest;

// What the stream manager needs of the server that owns it: the
// configuration, the asset directory, admission control and the
// controllers. The server implements it; tests provide their own.
// Thread contract: every operation may be called from any thread that
// starts, stops or services streams.
class StreamHost {
public:
  virtual ~StreamHost() = default;

  virtual const Torvex::XML::Configuration& config() = 0;
  // The scheduler real-time groups wait on; null when there is none.
  virtual RealtimeScheduler* realtime_scheduler() = 0;
  // A controller's id (its module id), for stream log names.
  virtual std::string controller_id(const StreamController* controller) = 0;
  virtual bool lookup(const std::string& asset_id, AssetInfo& info) = 0;
  // As lookup, for an id that may well be unknown: that is not reported.
  virtual bool find(const std::string& asset_id, AssetInfo& info) = 0;
  virtual AdmissionResult admit(int index, const StreamRequest& request, int rate) = 0;
  virtual void release(int index, const StreamRequest& request, int rate) = 0;
  // Passes the notification to every controller, on the calling thread.
  virtual void notify_controllers(const StreamNotification& notification) = 0;
  // The time streams are paced, serviced and timed out by.
  virtual const Torvex::Time::Clock& clock() { return Torvex::Time::Clock::system(); }
};

}  // namespace Halvern::Streamer
