#pragma once

#include "control/server_access.h"

namespace Halvern::Streamer {

class Server;

// Server access through the server object itself.
// Thread contract: as Server; holds no state of its own.
class ServerObjectAccess : public ServerAccess {
public:
  explicit ServerObjectAccess(Server& owner) : server(owner) {}

  StreamController* get_controller(const std::string& id) override;
  void reconfigure() override;
  void reload_directory() override;
  void get_admission_status(Torvex::XML::Element& parent) override;
  void shut_down() override;

private:
  Server& server;
};

// Access to the one server of the process: what the handlers that the
// factories build work on.
ServerAccess& server_access();

}  // namespace Halvern::Streamer
