#pragma once

#include <cstdint>

namespace TestSupport {

// A blocking TCP connection to 127.0.0.1:port from the loopback address
// 127.0.0.`host` (any of 127.0.0.0/8 works on Linux without set-up), so that
// a test can play clients from several addresses; -1 when it fails.
int connect_from(int host, int port);

}  // namespace TestSupport
