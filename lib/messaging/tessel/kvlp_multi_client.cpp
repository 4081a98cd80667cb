#include "messaging/tessel/kvlp_multi_client.h"

namespace Torvex::Tessel {

// The base keeps only a reference to kvlp until start, which runs once kvlp
// has been built.
KVLPMultiClient::KVLPMultiClient(Net::EndPoint server, const Tube::Settings& settings, double timeout)
    : MultiClient(kvlp, MIN_SPARE_WORKERS, MAX_WORKERS, timeout), kvlp(server, settings) {
  start();
}

KVLPMultiClient::~KVLPMultiClient() { shutdown(); }

}  // namespace Torvex::Tessel
