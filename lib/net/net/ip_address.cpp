/*
 * Turns text into a host-order IPv4 address and back, asking the system resolver for names. A
 * failed parse leaves only NONE, so why_unusable examines the same text again to word the reason.
 */
#include "net/net/ip_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include "foundation/log/escape.h"

namespace Torvex::Net {

namespace {

// An IPv6 address as written in a URL or with an interface: "[::1]",
// "fe80::1%eth0".
bool is_ipv6(std::string text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // inet_pton takes no zone suffix; without a '%', find gives npos and the text stays whole.
  text = text.substr(0, text.find('%'));
  in6_addr a{};
  return inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

}  // namespace

IPAddress::IPAddress(const std::string& text) {
  // A leading digit rules out the resolver: "1host" becomes NONE without a lookup.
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
  // The entry's pointers lead into buffer; a result too large for it fails and leaves NONE.
  if (gethostbyname_r(text.c_str(), &entry, buffer, sizeof buffer, &result, &herr) != 0 || !result) return;
  if (result->h_addrtype != AF_INET || result->h_length != 4 || !result->h_addr_list[0]) return;
  in_addr a;
  std::memcpy(&a, result->h_addr_list[0], 4);
  address = ntohl(a.s_addr);
}

std::string IPAddress::why_unusable(const std::string& text) {
  if (text.empty()) return "no address given";
  const std::string quoted = "address \"" + Log::escape(text) + "\"";
  // Comes before the digit test, since an IPv6 address such as "2001:db8::1" also starts with a
  // digit.
  if (is_ipv6(text)) return quoted + ": IPv6 is not supported";
  in_addr a{};
  if (inet_aton(text.c_str(), &a) != 0 && a.s_addr == INADDR_NONE)
    return quoted + " is the broadcast address, which is not supported";
  if (text[0] >= '0' && text[0] <= '9') return quoted + " is not an IPv4 address";
  return quoted + " does not resolve";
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
