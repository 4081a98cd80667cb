#pragma once

typedef struct bio_st BIO;

namespace Torvex::SSL_OpenSSL {

// A socket BIO on a descriptor it does not close, whose writes never raise
// SIGPIPE: a peer that has gone gives EPIPE, as on a plain TCP socket.
// Null on failure. Any thread.
BIO* new_socket_bio(int fd);

}  // namespace Torvex::SSL_OpenSSL
