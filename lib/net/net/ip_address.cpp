#include "net/net/ip_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

namespace Torvex::Net {

IPAddress::IPAddress(const std::string& text) {
  if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
    in_addr_t a = inet_addr(text.c_str());
    address = a == INADDR_NONE ? NONE : ntohl(a);
    return;
  }
  if (text.empty()) return;
  hostent entry{};
  hostent* result = nullptr;
  char buffer[1024];
  int herr = 0;
  if (gethostbyname_r(text.c_str(), &entry, buffer, sizeof buffer, &result, &herr) != 0 || !result) return;
  if (result->h_addrtype != AF_INET || result->h_length != 4 || !result->h_addr_list[0]) return;
  in_addr a;
  std::memcpy(&a, result->h_addr_list[0], 4);
  address = ntohl(a.s_addr);
}

std::string IPAddress::get_dotted_quad() const {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::string IPAddress::get_hostname() const {
  in_addr a{htonl(address)};
  hostent entry{};
  hostent* result = nullptr;
  char buffer[1024];
  int herr = 0;
  if (gethostbyaddr_r(&a, sizeof a, AF_INET, &entry, buffer, sizeof buffer, &result, &herr) == 0 && result &&
      result->h_name)
    return result->h_name;
  return get_dotted_quad();
}

std::ostream& operator<<(std::ostream& os, const IPAddress& a) { return os << a.get_dotted_quad(); }

}  // namespace Torvex::Net
