#pragma once

#include <string>

#include "messaging/tessel/client_transport.h"
#include "messaging/tessel/kvlp/client.h"

namespace Torvex::Tessel {

// The bus client's transport over the KVLP framed client: one message per
// frame tagged "KVLS" with flags 0.
// Threads: as ClientTransport; the framed client has its own two threads.
class KVLPClientTransport : public ClientTransport {
public:
  // Makes the first connection attempt and starts the framed client.
  KVLPClientTransport(Net::EndPoint server, const Tube::Settings& settings);

  // False when the framed client dropped the frame (see Tube::Client::send
  // and post) or was shut down.
  bool send(const std::string& text) override;
  bool post(const std::string& text) override;
  bool poll() override;
  bool wait(std::string& text) override;
  Received wait_for(std::string& text, double seconds) override;
  void shutdown() override;
  bool is_connected() const override { return client.is_connected(); }

private:
  KVLP::Client client;
};

}  // namespace Torvex::Tessel
