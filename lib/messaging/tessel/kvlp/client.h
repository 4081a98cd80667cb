#pragma once

#include <cstdint>

#include "messaging/tube/client.h"
#include "messaging/tube/tag.h"

namespace Torvex::Tessel::KVLP {

// The tag of every bus frame.
inline constexpr uint32_t TAG = Tube::make_tag("KVLS");

// The framed client of the bus: named "KVLP", plain TCP, and only frames
// tagged "KVLS" are accepted (any other tag drops the connection).
// Threads: as Tube::Client.
class Client : public Tube::Client {
public:
  explicit Client(Net::EndPoint server, const Tube::Settings& settings = Tube::Settings());
  ~Client() override;

  bool tag_recognised(uint32_t tag) override;
};

}  // namespace Torvex::Tessel::KVLP
