/*
 * Runs the global server, whose result becomes the exit status.
 */
#include "core/server.h"

int main(int argc, char** argv) { return Halvern::Streamer::server.start(argc, argv); }
