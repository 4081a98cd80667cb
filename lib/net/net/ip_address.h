#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace Torvex::Net {

// One IPv4 address in host byte order. All ones (INADDR_NONE) marks an
// invalid or unresolved address, so broadcast cannot be told apart from it.
// A plain value: any thread; resolving blocks the caller for the resolver.
class IPAddress {
public:
  static constexpr uint32_t NONE = 0xFFFFFFFFu;

  uint32_t address = NONE;

  IPAddress() = default;
  IPAddress(uint32_t host_order) : address(host_order) {}
  // A dotted quad, or else a host name that is resolved.
  explicit IPAddress(const std::string& text);

  bool valid() const { return address != NONE; }
  // Why `text`, which gave the invalid address, names none a socket can
  // use, with the text as written: 'address "::1": IPv6 is not supported',
  // 'address "x.invalid" does not resolve'. It resolves nothing itself.
  static std::string why_unusable(const std::string& text);
  std::string get_dotted_quad() const;
  // Reverse lookup; the dotted quad when the name cannot be had.
  std::string get_hostname() const;

  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

std::ostream& operator<<(std::ostream& os, const IPAddress& a);

}  // namespace Torvex::Net
