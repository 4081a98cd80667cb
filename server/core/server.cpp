#include "core/server.h"

#include <unistd.h>

#include <vector>

#include "foundation/log/stream.h"
#include "net/crypto/pass_phrase.h"
#include "net/ssl_openssl/context.h"

namespace Halvern::Streamer {

namespace {
constexpr double TICK_SECONDS = 1.0;
// Seconds between the end of one main-loop pass and the start of the next.
constexpr double LOOP_PAUSE = 0.01;
}  // namespace

Server server;

Server::Server()
    : Torvex::Daemon::Process("Halvern streamer daemon", "3.1.6", "/etc/halvern/sorvend.cfg.xml", "sorvend",
                              "/var/log/halvern/sorvend.log", "/var/run/hv-sorvend.pid"),
      stream_manager(host) {}

Server::~Server() = default;

int Server::preconfigure() {
  Torvex::XML::Element* ssl = config.get_element("ssl");
  if (!ssl || !ssl->get_attr_bool("enabled", false)) return 0;

  std::string pass_phrase;
  if (ssl->get_child("private-key").get_attr_bool("encrypted", false))
    Torvex::Crypto::PassPhrase::read("** Enter pass phrase for SSL private key: ", pass_phrase);
  ssl_context = Torvex::SSL_OpenSSL::Context::create(*ssl, pass_phrase);
  Torvex::Crypto::PassPhrase::wipe(pass_phrase);
  return 0;
}

int Server::configure() {
  Torvex::Log::StreamSet log;
  if (getuid() == 0 && config.get_value("security/@user").empty())
    log.error << "Serving as root: set security/@user to drop root rights" << std::endl;

  // The groups start the ticks when a real-time stream thread needs them.
  realtime_scheduler.configure(config);

  Torvex::XML::Element* list = config.get_element("controllers");
  if (list) {
    // A controller's constructor may touch the configuration; walk a snapshot.
    std::vector<Torvex::XML::Element*> children(list->children.begin(), list->children.end());
    for (Torvex::XML::Element* child : children) {
      if (child->name.empty()) continue;
      if (!controller_registry.find(child->name)) {
        log.error << "Unknown controller <" << child->name << "> (configuration line " << child->line
                  << ") ignored: the controllers are " << controller_names() << std::endl;
        continue;
      }
      if (!create_controller(*child)) log.error << "Failed to create controller from XML:\n" << *child;
    }
  }

  stream_manager.configure_groups();
  stream_manager.check_modules();
  return 0;
}

std::string Server::controller_names() const {
  std::string names;
  const auto& factories = controller_registry.get_factories();
  std::size_t left = factories.size();
  for (const auto& [element, factory] : factories) {
    names += element;
    --left;
    if (left > 1) names += ", ";
    if (left == 1) names += " and ";
  }
  return names;
}

bool Server::create_controller(Torvex::XML::Element& element) {
  std::unique_ptr<StreamController> controller = controller_registry.create(element.name, element);
  if (!controller) return false;
  {
    Torvex::MT::RWLock::Writer guard(controllers_lock);
    const std::string id = controller->get_id();
    if (controllers.try_emplace(id, std::move(controller)).second) return true;
  }
  // Deleted outside the lock, like every controller: its destructor may join
  // threads that wait to read the map.
  Torvex::Log::Error log;
  log << "Duplicate controller '" << controller->get_id() << "' ignored" << std::endl;
  return false;
}

StreamController* Server::get_controller(const std::string& id) {
  Torvex::MT::RWLock::Reader guard(controllers_lock);
  auto it = controllers.find(id);
  return it == controllers.end() ? nullptr : it->second.get();
}

void Server::notify_controllers(const StreamNotification& notification) {
  Torvex::MT::RWLock::Reader guard(controllers_lock);
  for (auto& [id, controller] : controllers) controller->notify(notification);
}

void Server::configure_permanent() {
  // A reload from SIGHUP or a control message waits: until admission control
  // and disk access are set up, the streams it starts would bypass them.
  Torvex::MT::Mutex::Lock guard(reconfigure_mutex);
  Torvex::Log::Summary log;
  log << "Configuring server permanent state" << std::endl;
  if (Torvex::XML::Element* messages = config.get_element("controllers/soap/messages"))
    message_broker.configure(*messages);
  directory.configure(config, clock());
  disk_access.configure();
  admission_control.configure(config, stream_manager);
}

void Server::reconfigure() {
  Torvex::MT::Mutex::Lock guard(reconfigure_mutex);
  if (closing) return;

  Torvex::Log::Summary log;
  log << "Configuring server dynamic state" << std::endl;
  directory.reload();
  stream_manager.configure_timeouts();
  disk_access.reconfigure();
  realtime_scheduler.stop_if_idle();

  {
    Torvex::MT::RWLock::Reader controllers_guard(controllers_lock);
    for (auto& [id, controller] : controllers) controller->reload();
  }
  // Everything that reads the configuration has been made by now.
  report_unread_config();
  log << "Server dynamic state configured" << std::endl;
}

bool Server::tick_controllers(Torvex::Time::Stamp now) {
  // Unsigned difference: a clock that stepped back ticks at once.
  double since = static_cast<double>(now.raw() - last_tick.raw()) / 4294967296.0;
  if (last_tick.valid() && since < TICK_SECONDS) return false;
  {
    Torvex::MT::RWLock::Reader guard(controllers_lock);
    for (auto& [id, controller] : controllers) controller->tick();
  }
  last_tick = now;
  return true;
}

int Server::run() {
  configure_permanent();
  reconfigure();
  while (!shut_down) {
    stream_manager.service();
    disk_access.tick();
    if (tick_controllers(clock().wall())) realtime_scheduler.stop_if_idle();
    // The pause is the loop's rhythm (read budgets count in passes): only
    // a shut-down ends it early.
    wait_for_shut_down(clock(), clock().monotonic() + LOOP_PAUSE);
  }
  return 0;
}

void Server::delete_controllers() {
  for (;;) {
    std::unique_ptr<StreamController> controller;
    {
      Torvex::MT::RWLock::Writer guard(controllers_lock);
      if (controllers.empty()) return;
      controller = std::move(controllers.begin()->second);
      controllers.erase(controllers.begin());
    }
  }
}

void Server::cleanup() {
  // Wait for a reconfigure under way and refuse later ones, so that no reload
  // starts a stream or walks the controllers from here on.
  closing = true;
  { Torvex::MT::Mutex::Lock guard(reconfigure_mutex); }

  // The control messages first; then the streams, while every controller
  // is still there to hear of their end (the SOAP controller announces it
  // on the bus, whose interface goes with it) and the stream manager
  // refuses any start a front end still asks for; then the controllers,
  // the threads that sent the streams and the ticks those waited on.
  message_broker.shutdown();
  stream_manager.shutdown();
  delete_controllers();
  stream_manager.stop_groups();
  realtime_scheduler.stop();
}

const Torvex::XML::Configuration& Server::Host::config() { return server.config; }

RealtimeScheduler* Server::Host::realtime_scheduler() { return &server.realtime_scheduler; }

std::string Server::Host::controller_id(const StreamController* controller) {
  return controller ? controller->get_id() : "";
}

bool Server::Host::lookup(const std::string& asset_id, AssetInfo& info) {
  return server.directory.lookup(asset_id, info);
}

bool Server::Host::find(const std::string& asset_id, AssetInfo& info) { return server.directory.find(asset_id, info); }

AdmissionResult Server::Host::admit(int index, const StreamRequest& request, int rate) {
  return server.admission_control.admit(index, request, rate);
}

void Server::Host::release(int index, const StreamRequest& request, int rate) {
  server.admission_control.release(index, request, rate);
}

void Server::Host::notify_controllers(const StreamNotification& notification) {
  server.notify_controllers(notification);
}

const Torvex::Time::Clock& Server::Host::clock() { return server.clock(); }

}  // namespace Halvern::Streamer
