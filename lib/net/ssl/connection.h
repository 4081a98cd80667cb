#pragma once

#include <cstddef>
#include <string>

namespace Torvex::SSL {

// One TLS session over a descriptor it does not own. Used by the one thread
// that serves the connection.
class Connection {
public:
  virtual ~Connection() = default;

  // Decrypted bytes read, at most count; 0 at the end of the session, below
  // 0 on error (errno set).
  virtual int read(void* buf, std::size_t count) = 0;
  // Bytes written; 0 or less on error (errno set).
  virtual int write(const void* buf, std::size_t count) = 0;
  // Decrypted bytes held that the next read returns without the network.
  virtual std::size_t pending() { return 0; }
  // Common name of the peer's certificate when the certificate was
  // verified; "" otherwise.
  virtual std::string get_peer_cn() = 0;
};

}  // namespace Torvex::SSL
