/*
 * Prints a client's address, adding the certificate name only when there is one.
 */
#include "net/ssl/client_details.h"

namespace Torvex::SSL {

std::ostream& operator<<(std::ostream& out, const ClientDetails& client) {
  out << client.address;
  if (!client.cert_cn.empty()) out << " (" << client.cert_cn << ")";
  return out;
}

}  // namespace Torvex::SSL
