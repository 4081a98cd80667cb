#pragma once

namespace Torvex::Crypto {

// Process-wide OpenSSL set-up. OpenSSL 3 initialises itself and does its
// own locking, so this only keeps the once-per-process flag; the server
// object still holds one so that the place of the set-up stays the same.
class Library {
public:
  Library();
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // True the first time it is called in the process. Used during
  // single-threaded start-up only.
  static bool should_initialise();
};

}  // namespace Torvex::Crypto
