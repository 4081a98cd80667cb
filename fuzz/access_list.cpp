// Access lists as configuration gives them: groups of users and resources
// with allow and deny rules by user pattern and subnet, checked for a few
// clients. The input is the access element's XML.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "foundation/xml/element.h"
#include "foundation/xml/parse_failed.h"
#include "foundation/xml/parser.h"
#include "net/net/access_checker.h"
#include "net/net/ip_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::ostringstream errors;
  Torvex::XML::Parser parser(errors, Torvex::XML::Parser::FLAG_OPTIMISE);
  parser.set_max_depth(16);
  try {
    parser.read_from(text);
  } catch (const Torvex::XML::ParseFailed&) {
    return 0;
  }
  for (const char* prefix : {"", "hv:"}) {
    const Torvex::Net::AccessChecker checker(parser.get_root(), prefix);
    for (const char* resource : {"rtsp/movie", "", "soap/stream-start"})
      for (std::uint32_t address : {std::uint32_t{INADDR_LOOPBACK}, std::uint32_t{0x0a010203}, 0xFFFFFFFFu})
        for (const char* user : {"alice", "", "*"}) checker.check(resource, Torvex::Net::IPAddress(address), user);
    std::ostringstream out;
    checker.dump(out);
  }
  return 0;
}
