/*
 * Pins down how the address types read text and write it back, mostly through tables whose rows
 * pair an input with the results expected of it. The loops build an object from each row and
 * compare the stored number, and for subnets and protocols the printed form too. Text that cannot
 * be parsed yields a fixed fallback value rather than an exception, so such rows are compared like
 * the rest. The tests share no state.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "net/net/end_point.h"
#include "net/net/ip_address.h"
#include "net/net/protocol.h"
#include "net/net/protocol_end_point.h"
#include "net/net/subnet.h"

using namespace Torvex::Net;

namespace {

// Goes through the type's stream operator, so operator<< itself is tested and not just str() or
// get_dotted_quad().
template <typename T>
std::string printed(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

}  // namespace

// With three parts the last number fills the remaining 16 bits, so 1.2.3 gives 01, 02 and 0003.
TEST(IPAddress, ParsesAndPrints) {
  struct Case {
    const char* text;
    uint32_t address;
  } cases[] = {
      {"10.1.2.3", 0x0A010203u},       {"0.0.0.0", 0},          {"192.168.1.77", 0xC0A8014Du},
      {"1.2.3", 0x01020003u},  // numbers-and-dots shorthand
      {"10.1.2.300", IPAddress::NONE}, {"1x", IPAddress::NONE}, {"", IPAddress::NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    IPAddress a{std::string(c.text)};
    EXPECT_EQ(a.address, c.address);
  }
  EXPECT_EQ(printed(IPAddress(std::string("10.1.2.3"))), "10.1.2.3");
  EXPECT_EQ(IPAddress().address, IPAddress::NONE);
}

TEST(IPAddress, ResolvesLocalhostBothWays) {
  EXPECT_EQ(IPAddress(std::string("localhost")).get_dotted_quad(), "127.0.0.1");
  // Both answered from the hosts file: tests send no query to a name server.
  EXPECT_EQ(IPAddress(std::string("127.0.0.1")).get_hostname(), "localhost");
}

// What a message says of a text that gave no usable address: the text as
// written, escaped, and why; nothing is resolved to say it.
TEST(IPAddress, SaysWhyATextGivesNoUsableAddress) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"::1", "address \"::1\": IPv6 is not supported"},
      {"[::1]", "address \"[::1]\": IPv6 is not supported"},
      {"fe80::1%eth0", "address \"fe80::1%eth0\": IPv6 is not supported"},
      {"no-such-host.invalid", "address \"no-such-host.invalid\" does not resolve"},
      {"10.1.2.300", "address \"10.1.2.300\" is not an IPv4 address"},
      {"255.255.255.255", "address \"255.255.255.255\" is the broadcast address, which is not supported"},
      {"bad\nname", "address \"bad\\nname\" does not resolve"},
      {"", "no address given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IPAddress::why_unusable(c.text), c.why);
  }
}

TEST(EndPoint, PrintsAddressAndPort) {
  EXPECT_EQ(printed(EndPoint(IPAddress(0x0A010203u), 554)), "10.1.2.3:554");
  EXPECT_EQ(printed(EndPoint()), "255.255.255.255:0");
}

TEST(Subnet, ParsesMasksAndPrints) {
  struct Case {
    const char* text;
    uint32_t mask;
    int bits;
    const char* printed;
  } cases[] = {
      {"0.0.0.0/0", 0, 0, "0.0.0.0/0"},
      {"192.168.1.0/24", 0xFFFFFF00u, 24, "192.168.1.0/24"},
      {"10.0.0.0/8", 0xFF000000u, 8, "10.0.0.0/8"},
      {"172.16.0.0/12", 0xFFF00000u, 12, "172.16.0.0/12"},
      {"10.1.2.3/8", 0xFF000000u, 8, "10.1.2.3/8"},
      {"192.168.1.0/255.255.255.0", 0xFFFFFF00u, 24, "192.168.1.0/24"},
      {"192.168.1.5", 0xFFFFFFFFu, 32, "192.168.1.5"},
      {"192.168.1.5/32", 0xFFFFFFFFu, 32, "192.168.1.5"},
      {"10.0.0.0/", 0, 0, "10.0.0.0/0"},
      {"10.0.0.0/abc", 0, 0, "10.0.0.0/0"},
      {"10.0.0.0/255.0.255.0", 0xFF00FF00u, 8, "10.0.0.0/8"},
      // Out-of-range prefixes are held to 0..32 instead of shifting past the word.
      {"10.0.0.0/33", 0xFFFFFFFFu, 32, "10.0.0.0"},
      {"10.0.0.0/4294967296", 0xFFFFFFFFu, 32, "10.0.0.0"},
      {"10.0.0.0/-1", 0, 0, "10.0.0.0/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Subnet s{std::string(c.text)};
    EXPECT_EQ(s.mask, c.mask);
    EXPECT_EQ(s.get_network_bits(), c.bits);
    EXPECT_EQ(s.str(), c.printed);
    EXPECT_EQ(printed(s), c.printed);
  }
}

TEST(Subnet, Contains) {
  struct Case {
    const char* subnet;
    const char* address;
    bool inside;
  } cases[] = {
      {"192.168.1.0/24", "192.168.1.77", true}, {"192.168.1.0/24", "192.168.2.1", false},
      {"0.0.0.0/0", "203.0.113.9", true},       {"10.0.0.0/", "1.2.3.4", true},
      {"192.168.1.5", "192.168.1.5", true},     {"192.168.1.5", "192.168.1.6", false},
      {"10.1.2.3/8", "10.200.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.subnet) + " " + c.address);
    EXPECT_EQ(Subnet(std::string(c.subnet)).contains(IPAddress(std::string(c.address))), c.inside);
  }
}

// All-upper and all-lower case are accepted; mixed case and empty text give 0, which prints as the
// placeholder.
TEST(Protocol, ParsesOnlyPlainSpellings) {
  struct Case {
    const char* text;
    int value;
    const char* printed;
  } cases[] = {
      {"TCP", 1, "TCP"}, {"tcp", 1, "TCP"},      {"UDP", 2, "UDP"},
      {"udp", 2, "UDP"}, {"Udp", 0, "?UKNOWN?"}, {"", 0, "?UKNOWN?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Protocol p{std::string(c.text)};
    EXPECT_EQ(p.value, c.value);
    EXPECT_EQ(printed(p), c.printed);
  }
  EXPECT_EQ(Protocol::UDP, 2);
  EXPECT_EQ(printed(ProtocolEndPoint{IPAddress(0x0A010203u), Protocol::TCP, 554}), "TCP:10.1.2.3:554");
}
