#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "core/admission_control.h"
#include "core/directory.h"
#include "core/disk_access.h"
#include "core/realtime_scheduler.h"
#include "core/stream_controller.h"
#include "core/stream_host.h"
#include "core/stream_manager.h"
#include "core/stream_notification.h"
#include "foundation/daemon/process.h"
#include "foundation/mt/mutex.h"
#include "foundation/mt/rwlock.h"
#include "foundation/time/clock.h"
#include "foundation/time/stamp.h"
#include "foundation/xml/element.h"
#include "messaging/message/broker.h"
#include "messaging/tessel/published_interface.h"
#include "net/crypto/library.h"

namespace Torvex::SSL {
class Context;
}

namespace Halvern::Streamer {

// The daemon itself: owns every long-lived part of the streaming server and
// runs the main loop of the serving process.
//
// Thread contract:
// - preconfigure, configure, run (with the main loop and its controller
//   ticks) and cleanup run on the main thread.
// - reconfigure runs on the main thread, the signal thread (SIGHUP) or a
//   message worker; `reconfigure_mutex` makes the runs one at a time, keeps
//   them out of configure_permanent, and once cleanup has begun a run does
//   nothing.
// - notify_controllers and get_controller run on any thread.
// Locks: `controllers_lock` guards `controllers`: walks and lookups read it,
// create_controller and cleanup write it. A controller is taken out under
// the write lock and deleted after the lock is released, so its destructor
// may join threads that are themselves waiting to read the map.
// Lock order: reconfigure_mutex, then controllers_lock.
class Server : public Torvex::Daemon::Process {
public:
  Server();
  ~Server() override;

  // Hands the notification to every controller in ascending id order, on the
  // calling thread.
  void notify_controllers(const StreamNotification& notification);
  // Null when no controller has that id. The pointer stays valid until
  // cleanup; only message workers, which cleanup stops first, use it.
  StreamController* get_controller(const std::string& id);
  // Builds one controller from its element and enters it under its id; false
  // when the name has no factory or the id is taken (the caller logs).
  bool create_controller(Torvex::XML::Element& element);
  // The one-time steps run takes before its first reconfigure.
  void configure_permanent();

  // Ticks every controller if at least a second has passed since the last
  // tick (the first call always ticks); true when it ticked.
  bool tick_controllers(Torvex::Time::Stamp now);
  // Takes every controller out of the table and deletes it, in id order.
  void delete_controllers();
  // The element names controllers are made from, for the log: "a, b and c".
  std::string controller_names() const;

  // The clock of the main loop's service passes and ticks, of the stream
  // threads and of stream time-outs; the system's unless a test set one
  // (before configure, which hands it to the groups).
  const Torvex::Time::Clock& clock() const { return *time_source; }
  void use_clock(const Torvex::Time::Clock& clock) { time_source = &clock; }

  void reconfigure() override;

private:
  // What the stream manager asks of the server, kept apart so that its
  // operation names need not share the server's member names.
  class Host : public StreamHost {
  public:
    explicit Host(Server& owner) : server(owner) {}
    const Torvex::XML::Configuration& config() override;
    RealtimeScheduler* realtime_scheduler() override;
    std::string controller_id(const StreamController* controller) override;
    bool lookup(const std::string& asset_id, AssetInfo& info) override;
    bool find(const std::string& asset_id, AssetInfo& info) override;
    AdmissionResult admit(int index, const StreamRequest& request, int rate) override;
    void release(int index, const StreamRequest& request, int rate) override;
    void notify_controllers(const StreamNotification& notification) override;
    const Torvex::Time::Clock& clock() override;

  private:
    Server& server;
  };

public:
  std::map<std::string, std::unique_ptr<StreamController>> controllers;  // under controllers_lock
  Torvex::Crypto::Library crypto_library;
  ControllerRegistry controller_registry;
  Directory directory;

private:
  Host host{*this};  // the stream manager keeps a reference

public:
  RealtimeScheduler realtime_scheduler;
  AdmissionControl admission_control;
  DiskAccess disk_access;
  Torvex::Message::Broker message_broker;
  // Published by the SOAP controller while it lives.
  Torvex::Tessel::PublishedInterface tessel_interface;
  std::unique_ptr<Torvex::SSL::Context> ssl_context;

protected:
  int preconfigure() override;
  int configure() override;
  int run() override;
  void cleanup() override;

private:
  Torvex::MT::RWLock controllers_lock;
  Torvex::MT::Mutex reconfigure_mutex;
  std::atomic<bool> closing{false};
  Torvex::Time::Stamp last_tick;  // main thread only; 0 until the first tick
  const Torvex::Time::Clock* time_source = &Torvex::Time::Clock::system();

public:
  // Last, so that it goes first: what its streams and their release reach
  // (admission control with its filters and the bus they may ask, the
  // real-time scheduler, disk access, the clock) outlives the streams it
  // still holds then.
  StreamManager stream_manager;
};

// The one server of the process.
extern Server server;

}  // namespace Halvern::Streamer
