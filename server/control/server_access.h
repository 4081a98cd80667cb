#pragma once

#include <string>

#include "foundation/xml/element.h"

namespace Halvern::Streamer {

class StreamController;

// What the control message handlers ask of the server as a whole, so that
// they can be driven without a running server.
// Thread contract: every operation may be called from any thread; each
// implementation does its own locking.
class ServerAccess {
public:
  virtual ~ServerAccess() = default;

  // Null when no controller has exactly that id.
  virtual StreamController* get_controller(const std::string& id) = 0;
  // The whole dynamic configuration: directory, keep-alive time-out and
  // every controller's reload.
  virtual void reconfigure() = 0;
  virtual void reload_directory() = 0;
  // Appends "hv:admission" with every admission filter's status.
  virtual void get_admission_status(Torvex::XML::Element& parent) = 0;
  // Ends the serving process: its main loop stops at its next pass.
  virtual void shut_down() = 0;
};

}  // namespace Halvern::Streamer
