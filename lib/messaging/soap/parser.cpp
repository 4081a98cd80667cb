#include "messaging/soap/parser.h"

#include "messaging/soap/namespaces.h"

namespace Torvex::SOAP {

Parser::Parser(std::ostream& serr) : XML::Parser(serr, FLAG_OPTIMISE), serr(serr) {
  fix_namespace(ENVELOPE_11, "env");
  fix_namespace(ENVELOPE_12, "env");
}

}  // namespace Torvex::SOAP
