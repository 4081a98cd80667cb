#pragma once

#include "messaging/tessel/kvlp_client_transport.h"
#include "messaging/tessel/multi_client.h"

namespace Torvex::Tessel {

// A bus client together with the KVLP transport it talks through: made and
// destroyed as one, the transport living exactly as long as the client
// needs it.
// Threads: as MultiClient.
class KVLPMultiClient : public MultiClient {
public:
  static constexpr int MIN_SPARE_WORKERS = 1;
  static constexpr int MAX_WORKERS = 10;

  // Builds the client's pool, then the framed client (one connection
  // attempt of up to settings.connect_timeout), then starts dispatching.
  KVLPMultiClient(Net::EndPoint server, const Tube::Settings& settings, double reply_timeout);
  // Shuts the client down while the transport still exists.
  ~KVLPMultiClient();

private:
  KVLPClientTransport kvlp;
};

}  // namespace Torvex::Tessel
