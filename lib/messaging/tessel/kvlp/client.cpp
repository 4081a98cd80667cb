#include "messaging/tessel/kvlp/client.h"

namespace Torvex::Tessel::KVLP {

Client::Client(Net::EndPoint server_, const Tube::Settings& settings_)
    : Tube::Client(server_, "KVLP", settings_, Deferred()) {
  start();
}

// The threads call tag_recognised: they must end while this object exists.
Client::~Client() { shutdown(); }

bool Client::tag_recognised(uint32_t tag) { return tag == TAG; }

}  // namespace Torvex::Tessel::KVLP
