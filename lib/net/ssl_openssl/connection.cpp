#include "net/ssl_openssl/connection.h"

#include "net/crypto/certificate.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <climits>

namespace Torvex::SSL_OpenSSL {

namespace {

int clamp(std::size_t count) { return count > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count); }

// Runs one SSL_read or SSL_write to completion on a blocking descriptor.
// A signal makes the socket layer ask for a retry; a socket time-out (EAGAIN)
// is an error, so that time-outs set on the socket still end the call.
template <typename Call>
int run_io(::SSL* ssl, Call call) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int n = call();
    if (n > 0) return n;
    const int error = SSL_get_error(ssl, n);
    const int saved_errno = errno;
    ERR_clear_error();
    switch (error) {
      case SSL_ERROR_ZERO_RETURN: return 0;
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        if (saved_errno == EINTR) continue;
        errno = saved_errno ? saved_errno : EAGAIN;
        return -1;
      case SSL_ERROR_SYSCALL:
        if (saved_errno == EINTR) continue;
        if (saved_errno == 0) return 0;  // the peer went away without a closing alert
        errno = saved_errno;
        return -1;
      default: errno = EIO; return -1;
    }
  }
}

}  // namespace

Connection::Connection(::SSL* ssl_) : ssl(ssl_) {}

Connection::~Connection() {
  ERR_clear_error();
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
}

int Connection::read(void* buf, std::size_t count) {
  if (count == 0) return 0;
  return run_io(ssl, [&] { return SSL_read(ssl, buf, clamp(count)); });
}

int Connection::write(const void* buf, std::size_t count) {
  if (count == 0) return 0;
  return run_io(ssl, [&] { return SSL_write(ssl, buf, clamp(count)); });
}

std::size_t Connection::pending() {
  const int held = SSL_pending(ssl);
  return held > 0 ? static_cast<std::size_t>(held) : 0;
}

std::string Connection::get_peer_cn() {
  Crypto::Certificate peer(SSL_get1_peer_certificate(ssl));
  if (!peer.is_valid() || SSL_get_verify_result(ssl) != X509_V_OK) return "";
  return peer.get_cn();
}

}  // namespace Torvex::SSL_OpenSSL
