// Dotted quads and subnets as configuration and the Transport header give
// them. Names resolve to nothing here (support/offline_resolver.cpp).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/net/ip_address.h"
#include "net/net/subnet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Torvex::Net::IPAddress address(text);
  // A valid address prints as a dotted quad that reads back as itself.
  if (address.valid() && Torvex::Net::IPAddress(address.get_dotted_quad()) != address) std::abort();
  const Torvex::Net::Subnet subnet(text);
  const int bits = subnet.get_network_bits();
  if (bits < 0 || bits > 32) std::abort();
  subnet.str();
  subnet.contains(address);
  return 0;
}
