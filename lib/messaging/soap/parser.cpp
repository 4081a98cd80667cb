/*
 * Sets up XML parsing that folds single text children and reads both SOAP envelope versions under
 * the one prefix "env", so lookups need a single set of names.
 */
#include "messaging/soap/parser.h"

#include "messaging/soap/namespaces.h"

namespace Torvex::SOAP {

Parser::Parser(std::ostream& errors) : XML::Parser(errors, FLAG_OPTIMISE), serr(errors) {
  fix_namespace(ENVELOPE_11, "env");
  fix_namespace(ENVELOPE_12, "env");
}

}  // namespace Torvex::SOAP
