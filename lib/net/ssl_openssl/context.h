#pragma once

#include "net/ssl/context.h"

#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace Torvex::Crypto {
class Certificate;
class RSAKey;
}  // namespace Torvex::Crypto

namespace Torvex::XML {
class Element;
}

namespace Torvex::SSL_OpenSSL {

// A TLS context on OpenSSL: TLS 1.2 at the lowest, the highest version both
// peers know. Set up on the start-up thread; afterwards only its
// accept_connection, connect_connection and log_errors are called, from any
// worker thread at once (OpenSSL locks what they share).
class Context : public SSL::Context {
public:
  static constexpr int DEFAULT_HANDSHAKE_TIMEOUT_MS = 30000;

  Context();
  ~Context() override;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // False when OpenSSL could not make its context: every operation then
  // does nothing and no session can be made.
  bool is_valid() const { return ctx != nullptr; }

  void use_private_key(Crypto::RSAKey& key);
  bool use_private_key(const std::string& pem, const std::string& pass_phrase);
  void use_certificate(Crypto::Certificate& cert);
  bool use_certificate(const std::string& text);
  // Asks the peer for a certificate and fails the handshake when it does not
  // verify; with `mandatory`, also when the peer sends none.
  void enable_peer_verification(bool mandatory);
  // CA file and CA directory; an empty text stands for none.
  void set_verify_paths(const std::string& file, const std::string& directory);
  void use_default_verify_paths();
  void set_session_id_context(const std::string& context);
  // The whole handshake must end within this time, however the peer dribbles.
  void set_handshake_timeout(int milliseconds) { handshake_timeout_ms = milliseconds; }

  std::unique_ptr<SSL::Connection> accept_connection(int fd) override;
  std::unique_ptr<SSL::Connection> connect_connection(int fd) override;

  // "SSL: " + text on the Error stream, then one line per error queued by
  // OpenSSL on the calling thread, which leaves that queue empty.
  void log_errors(const std::string& text);

  // Builds the daemon's context from its "ssl" element; null when TLS is not
  // enabled or cannot be set up (the reason is logged). The pass phrase is
  // wiped once the key has been read.
  static std::unique_ptr<Context> create(XML::Element& config, std::string& pass_phrase);

private:
  std::unique_ptr<SSL::Connection> start_session(int fd, bool server);
  bool handshake(::SSL* ssl, int fd, bool server);

  SSL_CTX* ctx;
  int handshake_timeout_ms = DEFAULT_HANDSHAKE_TIMEOUT_MS;
};

}  // namespace Torvex::SSL_OpenSSL
