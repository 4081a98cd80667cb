#pragma once

// sorvend serving the file media/clip.ts of its own directory as the asset
// "clip" over RTSP, sent to the client's UDP port.

#include <sys/socket.h>

#include <string>

#include "support/free_port.h"
#include "support/raw_client.h"
#include "support/sorvend_process.h"
#include "support/wait.h"

namespace Halvern::IndexGen::Testing {

struct ClipServer {
  // Starts the server; `up` tells whether its RTSP controller came up.
  explicit ClipServer(TestSupport::SorvendProcess& process)
      : server(process), port(TestSupport::free_port(SOCK_STREAM)) {
    const TestSupport::TempDir& dir = server.dir();
    dir.write("media/assets.xml", "<directory><assets><asset id='clip' file='clip.ts'/></assets></directory>");
    server.start(TestSupport::SorvendProcess::foreground_config(
        "  <groups><group/></groups>\n"
        "  <inputs><file><direct read='no'/></file></inputs>\n"
        "  <outputs><udp id='udp'/></outputs>\n"
        "  <directory><config-files><search directory='" +
        dir / "media/" +
        "' pattern='*.xml'/></config-files>"
        "</directory>\n"
        "  <controllers><rtsp><server address='127.0.0.1' port='" +
        std::to_string(port) +
        "'/>"
        "<transports><map transport='MP2T/H2221/UDP' output='udp' score='1'/></transports></rtsp></controllers>\n"));
    up = server.wait_for("Creating RTSP controller");
  }

  std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port) + "/clip"; }

  // The session of a SETUP of the clip to `udp_port` on 127.0.0.1, "" when
  // none succeeded within 20 s (the directory is read after the controller
  // starts serving).
  std::string setup(TestSupport::RawClient& client, int udp_port) const {
    std::string session;
    TestSupport::wait_until(
        [&] {
          auto reply = client.request("SETUP " + url() + " RTSP/1.0\r\nTransport: MP2T/H2221/UDP;unicast;client_port=" +
                                      std::to_string(udp_port) + "\r\n\r\n");
          session = reply.code == 200 ? reply.headers.get("session") : "";
          return !session.empty();
        },
        20);
    return session;
  }

  TestSupport::SorvendProcess& server;
  const int port;
  bool up = false;
};

}  // namespace Halvern::IndexGen::Testing
