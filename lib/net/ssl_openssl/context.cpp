/*
 * Builds an OpenSSL context from configuration and uses it to turn connected descriptors into TLS
 * sessions. create loads the key, then the certificate, checks that they match and applies the
 * verification settings. Later, accepting and connecting both go through start_session, which ties
 * a new SSL object to the descriptor, lets handshake drive it against a deadline and hands it to a
 * Connection on success. log_errors empties OpenSSL's error queue into the log.
 */
#include "net/ssl_openssl/context.h"

#include "foundation/log/stream.h"
#include "foundation/text/lines.h"
#include "foundation/xml/element.h"
#include "foundation/xml/path_accessor.h"
#include "net/crypto/certificate.h"
#include "net/crypto/pass_phrase.h"
#include "net/crypto/rsa_key.h"
#include "net/ssl_openssl/connection.h"
#include "net/ssl_openssl/socket_bio.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <poll.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>

namespace Torvex::SSL_OpenSSL {

namespace {

void error_line(const std::string& text) {
  Log::Error log;
  log << text << std::endl;
}

void summary_line(const std::string& text) {
  Log::Summary log;
  log << text << std::endl;
}

// Drops a blank first line and trailing blanks, then the indentation common
// to every line, so that a PEM block may sit indented inside the XML.
std::string tidy_pem(const std::string& text) {
  const std::string stripped = Text::strip_blank_lines(text);
  return Text::remove_indent(stripped, Text::get_common_indent(stripped));
}

// Puts the descriptor into non-blocking mode for the handshake and back.
class NonBlocking {
public:
  explicit NonBlocking(int fd_) : fd(fd_), flags(fcntl(fd, F_GETFL)) {
    // If the flags could not be read they are -1, which has every bit set; the mode is then left
    // alone here and in the destructor.
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  ~NonBlocking() {
    if (flags >= 0) fcntl(fd, F_SETFL, flags);
  }

private:
  // Must stay declared before flags, whose initialiser reads it.
  int fd;
  int flags;
};

}  // namespace

// TLS_method covers both roles, so one context can accept and connect.
Context::Context() : ctx(SSL_CTX_new(TLS_method())) {
  // Failure leaves ctx null instead of throwing; the setup methods and start_session test for
  // that.
  if (!ctx) {
    log_errors("Can't create SSL context");
    return;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A peer that closes without its closing alert ends the stream, as it does
  // on a plain socket; the protocols carried frame their own messages.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
}

Context::~Context() { SSL_CTX_free(ctx); }

void Context::use_private_key(Crypto::RSAKey& key) {
  // OpenSSL takes its own reference to the key, so the caller's object may go away afterwards.
  if (ctx && key.handle()) SSL_CTX_use_PrivateKey(ctx, key.handle());
}

bool Context::use_private_key(const std::string& pem, const std::string& pass_phrase) {
  if (!ctx) return false;
  Crypto::RSAKey key(true);
  key.read(pem, pass_phrase);
  if (!key.is_valid()) return false;
  use_private_key(key);
  return true;
}

void Context::use_certificate(Crypto::Certificate& cert) {
  if (ctx && cert.handle()) SSL_CTX_use_certificate(ctx, cert.handle());
}

bool Context::use_certificate(const std::string& text) {
  if (!ctx) return false;
  Crypto::Certificate cert;
  cert.read(text);
  if (!cert.is_valid()) return false;
  use_certificate(cert);
  return true;
}

void Context::enable_peer_verification(bool mandatory) {
  if (!ctx) return;
  // Without the mandatory flag a client that sends no certificate is still let in, but one whose
  // certificate fails verification is refused.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | (mandatory ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
}

void Context::set_verify_paths(const std::string& file, const std::string& directory) {
  if (!ctx) return;
  // OpenSSL expects null for a location that is not given. With both empty the call fails and is
  // logged.
  if (SSL_CTX_load_verify_locations(ctx, file.empty() ? nullptr : file.c_str(),
                                    directory.empty() ? nullptr : directory.c_str()) != 1)
    log_errors("Can't load verify locations");
}

void Context::use_default_verify_paths() {
  if (ctx && SSL_CTX_set_default_verify_paths(ctx) != 1) log_errors("Can't set default verify paths");
}

void Context::set_session_id_context(const std::string& context) {
  if (!ctx) return;
  // OpenSSL refuses a context longer than this; cut rather than lose it.
  const std::size_t length = context.size() < SSL_MAX_SID_CTX_LENGTH ? context.size() : SSL_MAX_SID_CTX_LENGTH;
  SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>(context.data()),
                                 static_cast<unsigned int>(length));
}

std::unique_ptr<SSL::Connection> Context::accept_connection(int fd) { return start_session(fd, true); }

std::unique_ptr<SSL::Connection> Context::connect_connection(int fd) { return start_session(fd, false); }

std::unique_ptr<SSL::Connection> Context::start_session(int fd, bool server) {
  if (!ctx) return nullptr;
  // SSL_get_error also looks at this thread's error queue, so an old entry could make a mere wait
  // for data look like a failure.
  ERR_clear_error();
  ::SSL* ssl = SSL_new(ctx);
  if (!ssl) {
    log_errors("Can't create SSL connection structure");
    return nullptr;
  }
  BIO* bio = new_socket_bio(fd);
  if (!bio) {
    log_errors("Can't attach SSL to fd");
    SSL_free(ssl);
    return nullptr;
  }
  // One BIO serves both directions, and the SSL object now owns it: from here on SSL_free releases
  // it too.
  SSL_set_bio(ssl, bio, bio);
  if (!handshake(ssl, fd, server)) {
    log_errors(server ? "Failed to accept SSL" : "Failed to connect SSL");
    SSL_free(ssl);
    return nullptr;
  }
  return std::make_unique<Connection>(ssl);
}

bool Context::handshake(::SSL* ssl, int fd, bool server) {
  using Clock = std::chrono::steady_clock;
  // Fixed once for the whole handshake, so a peer that sends a little at a time cannot stretch the
  // limit with each round.
  const auto deadline = Clock::now() + std::chrono::milliseconds(handshake_timeout_ms);
  // Restores the earlier mode on every return, since the session's later reads and writes expect a
  // blocking descriptor.
  NonBlocking non_blocking(fd);
  for (;;) {
    // After a wait the same call is repeated; OpenSSL resumes the handshake where it stopped.
    const int result = server ? SSL_accept(ssl) : SSL_connect(ssl);
    if (result == 1) return true;
    const int error = SSL_get_error(ssl, result);
    short events;
    if (error == SSL_ERROR_WANT_READ)
      events = POLLIN;
    else if (error == SSL_ERROR_WANT_WRITE)
      events = POLLOUT;
    else
      return false;
    // With a limit of 5000 ms and 4200 used, poll may wait 800. Fractions are cut, so 0.7 ms left
    // counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int ready = poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
    // A signal only leads to another round, with the time left worked out afresh.
    if (ready < 0 && errno != EINTR) return false;
    if (ready == 0) return false;
  }
}

std::unique_ptr<Context> Context::create(XML::Element& config, std::string& pass_phrase) {
  // A disabled configuration returns null without a log line, whereas the failures below log
  // first.
  if (!config.get_attr_bool("enabled", false)) return nullptr;
  XML::PathAccessor settings(config);

  // Asks only when the key is marked as encrypted and the caller brought no pass phrase.
  if (settings.get_value_bool("private-key/@encrypted", false) && pass_phrase.empty()) {
    summary_line("SSL RSA key pass phrase required");
    Crypto::PassPhrase::read("\n** Enter pass phrase for RSA private key: ", pass_phrase);
  }

  std::string key_text = tidy_pem(settings.get_value("private-key", ""));
  Crypto::RSAKey key(true);
  key.read(key_text, pass_phrase);
  // Done before the validity test so that the failure path is covered too. pass_phrase is the
  // caller's own string, so another call has to supply it or prompt again.
  Crypto::PassPhrase::wipe(pass_phrase);
  Crypto::PassPhrase::wipe(key_text);
  if (!key.is_valid()) {
    // Drops the errors left by the failed read, so that a later log_errors on this thread does not
    // report them as its own.
    ERR_clear_error();
    error_line("Invalid RSA private key or pass phrase - giving up");
    return nullptr;
  }
  summary_line("RSA key loaded OK");

  auto context = std::make_unique<Context>();
  context->use_private_key(key);
  if (!context->use_certificate(tidy_pem(settings.get_value("certificate", "")))) {
    error_line("Can't use SSL certificate - disabling");
    return nullptr;
  }
  // A certificate for another key would only show later, as every handshake failing.
  if (SSL_CTX_check_private_key(context->ctx) != 1) {
    context->log_errors("SSL certificate does not match the private key");
    error_line("Can't use SSL certificate - disabling");
    return nullptr;
  }
  summary_line("SSL context initialised OK");

  if (settings.get_value_bool("verify/@enabled", false)) {
    context->enable_peer_verification(settings.get_value_bool("verify/@mandatory", false));
    context->set_verify_paths(settings.get_value("verify/root/file", ""),
                              settings.get_value("verify/root/directory", ""));
    // The system's default locations come in addition to the configured ones.
    if (settings.get_value_bool("verify/root/@defaults", false)) context->use_default_verify_paths();
  }
  // When client certificates are requested, OpenSSL needs this context to let sessions resume.
  context->set_session_id_context(settings.get_value("session/@context", "hvt"));
  return context;
}

void Context::log_errors(const std::string& text) {
  error_line("SSL: " + text);
  char buffer[256];
  // Each call removes the oldest entry and gives 0 once the queue is empty, which ends the loop.
  while (const unsigned long error = ERR_get_error()) {
    ERR_error_string_n(error, buffer, sizeof buffer);
    error_line(buffer);
  }
}

}  // namespace Torvex::SSL_OpenSSL
