#pragma once

#include <string>

namespace FuzzSupport {

// Plays a client on its end of a connection: sends the bytes, ends its
// side, and reads whatever comes back until the server closes (or a minute
// passes without anything happening).
void play_client(int fd, const std::string& bytes);

}  // namespace FuzzSupport
