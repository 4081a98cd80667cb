#pragma once

#include "core/module.h"
#include "core/stream_notification.h"
#include "foundation/init/registry.h"
#include "foundation/xml/element.h"

namespace Halvern::Streamer {

// Base of every front end. The server creates one per child of "controllers"
// by element name, keeps them by id and deletes them at clean-up, once every
// stream has been stopped (and every controller told so); from then on the
// stream manager refuses new starts. Controllers never own streams; they
// hold stream ids.
//
// Thread contract:
// - notify runs on whichever thread raised the event: "started" on the thread
//   that called start_stream (possibly this controller's own request path),
//   "stopped" on the reaper (at clean-up on the main thread, under the
//   stream table's write lock), "ended" and
//   "failed" on the main thread under the stream table's read lock. So notify
//   must be short, must never start or stop a stream, and must not take a
//   lock the controller holds while it starts one.
// - tick and the destructor run on the main thread; reload runs on the main
//   thread, the signal thread (SIGHUP) or a message worker.
// - Each controller guards its own tables with its own lock; the destructor
//   stops the controller's own threads before anything they use goes.
class StreamController : public Module {
public:
  explicit StreamController(Torvex::XML::Element& configuration) : Module(configuration) {}
  virtual ~StreamController() = default;

  virtual void notify(const StreamNotification& notification);
  // Re-reads what the controller keeps outside its configuration element.
  virtual void reload();
  // About once a second, after the service pass of the same loop iteration.
  virtual void tick();
};

using ControllerRegistry = Torvex::Init::Registry<StreamController, Torvex::XML::Element&>;

}  // namespace Halvern::Streamer
