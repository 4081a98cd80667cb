/*
 * Constructing a Library uses up the one true answer, so should_initialise gives false afterwards.
 */
#include "net/crypto/library.h"

namespace Torvex::Crypto {

Library::Library() { should_initialise(); }

Library::~Library() = default;

bool Library::should_initialise() {
  static bool initialised = false;
  if (initialised) return false;
  initialised = true;
  return true;
}

}  // namespace Torvex::Crypto
