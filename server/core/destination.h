#pragma once

#include "net/net/end_point.h"

namespace Halvern::Streamer {

// One receiver of a stream's data. For datagrams the address is where they
// go; on a connection it is the client's address and fd carries the data (for
// RTSP interleaving the port holds the interleaved channel).
struct Destination {
  Torvex::Net::EndPoint address;
  int fd = -1;  // -1: datagrams
};

}  // namespace Halvern::Streamer
