#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/server.h"

int main(int argc, char** argv) {
  int code = Halvern::Streamer::server.start(argc, argv);
  // Stream threads are never stopped and the real-time scheduler's run on:
  // destroying the server under them would pull their groups away. Leave
  // without static destruction; the log lines are already flushed.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}
