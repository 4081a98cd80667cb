#pragma once

#include "net/net/end_point.h"

#include <ostream>
#include <string>

namespace Torvex::SSL {

// Who is at the other end of a connection, as handed to its handler.
struct ClientDetails {
  Net::EndPoint address;
  // Common name of the client's verified certificate; "" for a plain
  // connection, a client without a certificate, or one not verified.
  std::string cert_cn;
};

// "10.1.2.3:4321", with " (<cert_cn>)" when there is a name.
std::ostream& operator<<(std::ostream& out, const ClientDetails& client);

}  // namespace Torvex::SSL
