/*
 * Gives OpenSSL a BIO over a socket descriptor whose writes go through send with MSG_NOSIGNAL.
 * new_socket_bio takes the one shared method table from socket_method, makes a BIO of it and
 * attaches the descriptor. From then on OpenSSL's writes arrive in write_nosignal, while reading,
 * control, creation and destruction run the plain socket method's own functions.
 */
#include "net/ssl_openssl/socket_bio.h"

#include <openssl/bio.h>

#include <sys/socket.h>

namespace Torvex::SSL_OpenSSL {

namespace {

int write_nosignal(BIO* bio, const char* data, int length) {
  int fd = -1;
  if (BIO_get_fd(bio, &fd) < 0 || fd < 0) return -1;
  const int n = static_cast<int>(send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL));
  BIO_clear_retry_flags(bio);
  // The retry flag tells OpenSSL that a full socket buffer is a wait and not a failure. The old
  // flags are cleared first, so a wait from an earlier write cannot colour this result.
  if (n <= 0 && BIO_sock_should_retry(n)) BIO_set_retry_write(bio);
  return n;
}

int write_string(BIO* bio, const char* text) {
  int length = 0;
  while (text[length]) ++length;
  return write_nosignal(bio, text, length);
}

// The plain socket method with its writes replaced; built once, on first
// use (a function-local static, so threads may race to it safely).
BIO_METHOD* socket_method() {
  static BIO_METHOD* const method = [] {
    const BIO_METHOD* plain = BIO_s_socket();
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket without SIGPIPE");
    if (!m) return m;
    BIO_meth_set_write(m, write_nosignal);
    BIO_meth_set_puts(m, write_string);
    BIO_meth_set_read(m, BIO_meth_get_read(plain));
    BIO_meth_set_gets(m, BIO_meth_get_gets(plain));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(plain));
    BIO_meth_set_create(m, BIO_meth_get_create(plain));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(plain));
    BIO_meth_set_callback_ctrl(m, BIO_meth_get_callback_ctrl(plain));
    return m;
  }();
  return method;
}

}  // namespace

BIO* new_socket_bio(int fd) {
  BIO_METHOD* method = socket_method();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (bio) BIO_set_fd(bio, fd, BIO_NOCLOSE);
  return bio;
}

}  // namespace Torvex::SSL_OpenSSL
