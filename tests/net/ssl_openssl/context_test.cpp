/*
 * Tests TLS contexts at the level of single handshakes and sessions, without the server and client
 * socket classes. Some tests serve one connection on a loopback listener to the openssl command,
 * and others join two contexts, or a context and a raw peer, through a socket pair. Where both
 * sides must act, one of them runs on another thread, since a handshake needs each to answer the
 * other. The checks cover protocol versions, client certificates, peer names, large transfers,
 * closing, vanished peers, the handshake limit and unreadable keys.
 */
#include "net/ssl_openssl/context.h"

#include "net/ssl/connection.h"
#include "support/command.h"
#include "support/log_capture.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace {

using TestSupport::TestPKI;
using Torvex::SSL_OpenSSL::Context;

// A context with key and certificate but no peer verification; tests that need verification add it
// themselves.
std::unique_ptr<Context> server_context() {
  const auto& pki = TestPKI::get();
  auto ctx = std::make_unique<Context>();
  EXPECT_TRUE(ctx->use_private_key(pki.text("server.key"), ""));
  EXPECT_TRUE(ctx->use_certificate(pki.text("server.pem")));
  return ctx;
}

// A loopback listener on a free port; accepts one connection at a time.
class Listener {
public:
  // The address starts zeroed, so the port is 0 and the system picks a free one, which getsockname
  // reads back. The calls are joined by ||, so they run in order and stop at the first failure.
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
      ADD_FAILURE() << "listener set-up failed";
    port = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd); }
  int accept_one() const { return accept(fd, nullptr, nullptr); }
  int connect_to() const {
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return client;
  }

  int fd;
  int port = 0;
};

// Accepts one connection, runs the server handshake and answers with the
// client's common name, as a handler would see it.
struct Served {
  bool accepted = false;
  std::string cn;
};

// Returns the default result, not accepted and without a name, when either the accept or the
// handshake fails.
Served serve_one(Context& ctx, const Listener& listener) {
  Served result;
  const int fd = listener.accept_one();
  if (fd < 0) return result;
  std::unique_ptr<Torvex::SSL::Connection> conn(ctx.accept_connection(fd));
  if (conn) {
    result.accepted = true;
    result.cn = conn->get_peer_cn();
    const std::string reply = "cn=" + result.cn + ";\n";
    conn->write(reply.data(), reply.size());
  }
  // The session must end before its descriptor is closed, because it may still send a closing
  // alert there.
  conn.reset();
  close(fd);
  return result;
}

struct ClientCase {
  const char* name;
  std::string client_options;
  // The key pair the client presents, none if null; named rather than
  // given as paths, so that listing the cases makes no keys.
  const char* certificate;
  bool verify;
  bool mandatory;
  bool accepted;
  std::string cn;
};

// Lets the test framework print a case by its name instead of by its raw bytes.
void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

class ContextWithOpensslClient : public ::testing::TestWithParam<ClientCase> {
protected:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

std::string client_cert(const char* name) {
  const auto& pki = TestPKI::get();
  return std::string(" -cert ") + pki.path(std::string(name) + ".pem") + " -key " +
         pki.path(std::string(name) + ".key");
}

TEST_P(ContextWithOpensslClient, AcceptsOrRefusesAsConfigured) {
  const auto& c = GetParam();
  const std::string options = c.client_options + (c.certificate ? client_cert(c.certificate) : "");
  const auto& pki = TestPKI::get();
  auto ctx = server_context();
  if (c.verify) {
    // A false argument makes the certificate optional: a client may send none, but one it does
    // send must verify.
    ctx->enable_peer_verification(c.mandatory);
    ctx->set_verify_paths(pki.path("ca.pem"), "");
  }
  Listener listener;
  // The listener is already listening, so the command may connect before this thread reaches
  // accept; the connection waits in the queue.
  auto server = std::async(std::launch::async, [&] { return serve_one(*ctx, listener); });
  std::string output;
  TestSupport::run_command("openssl s_client -ign_eof -connect 127.0.0.1:" + std::to_string(listener.port) +
                               " -CAfile " + pki.path("ca.pem") + " " + options,
                           output);
  const Served served = server.get();
  // The output is shown on failure because it holds the client's own account of the handshake.
  EXPECT_EQ(served.accepted, c.accepted) << output;
  EXPECT_EQ(served.cn, c.cn);
  if (c.accepted) {
    EXPECT_NE(output.find("cn=" + c.cn + ";"), std::string::npos) << output;
  }
}

// The old protocol cases lower the client's security level so that it can offer those versions at
// all. An optional certificate that fails verification is refused, though sending none is
// accepted. Without verification the server does not ask, so the client's certificate is not sent
// and the name stays empty. The function at the end turns each case's name into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Handshakes, ContextWithOpensslClient,
    ::testing::Values(ClientCase{"tls12", "-tls1_2", nullptr, false, false, true, ""},
                      ClientCase{"tls13", "-tls1_3", nullptr, false, false, true, ""},
                      ClientCase{"tls11", "-tls1_1 -cipher DEFAULT@SECLEVEL=0", nullptr, false, false, false, ""},
                      ClientCase{"tls10", "-tls1 -cipher DEFAULT@SECLEVEL=0", nullptr, false, false, false, ""},
                      ClientCase{"mandatory_without_cert", "", nullptr, true, true, false, ""},
                      ClientCase{"mandatory_with_cert", "", "client", true, true, true, "alice"},
                      ClientCase{"mandatory_with_cert_tls12", "-tls1_2", "client", true, true, true, "alice"},
                      ClientCase{"optional_without_cert", "", nullptr, true, false, true, ""},
                      ClientCase{"optional_with_untrusted_cert", "", "nocn", true, false, false, ""},
                      ClientCase{"unasked_cert_is_not_sent", "", "client", false, false, true, ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ContextTest, SessionsCarryDataBothWaysAndShowOnlyVerifiedNames) {
  const auto& pki = TestPKI::get();
  auto server_ctx = server_context();
  // The first round leaves the client without a CA: the session still comes about, but the
  // server's name is withheld. The second round trusts the CA and shows it.
  for (const bool client_trusts_ca : {false, true}) {
    Context client_ctx;
    if (client_trusts_ca) client_ctx.set_verify_paths(pki.path("ca.pem"), "");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto accepted = std::async(std::launch::async, [&] { return server_ctx->accept_connection(fds[0]); });
    std::unique_ptr<Torvex::SSL::Connection> client(client_ctx.connect_connection(fds[1]));
    std::unique_ptr<Torvex::SSL::Connection> server(accepted.get());
    ASSERT_TRUE(client && server);

    // The server certificate's name counts only once it has been verified.
    EXPECT_EQ(client->get_peer_cn(), client_trusts_ca ? "localhost" : "");
    EXPECT_EQ(server->get_peer_cn(), "");

    const std::string big(100000, 'x');
    // 100000 bytes may be more than the socket buffers hold, so the write could block until the
    // other side reads; it runs on its own thread while this one drains.
    auto writer = std::async(std::launch::async, [&] { return client->write(big.data(), big.size()); });
    std::string got;
    char buffer[16384];
    // The buffer takes at most 16384 bytes a read, so the data needs at least seven: six give
    // 98304 and leave 1696.
    while (got.size() < big.size()) {
      const int n = server->read(buffer, sizeof buffer);
      ASSERT_GT(n, 0);
      got.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(writer.get(), static_cast<int>(big.size()));
    EXPECT_EQ(got, big);

    EXPECT_EQ(server->write("pong", 4), 4);
    EXPECT_EQ(client->read(buffer, sizeof buffer), 4);
    client.reset();  // sends the closing alert
    // The alert makes this an orderly end, which reads as 0 and not as an error.
    EXPECT_EQ(server->read(buffer, sizeof buffer), 0);
    server.reset();
    close(fds[0]);
    close(fds[1]);
  }
}

// A plain socket write to a peer that has gone gives EPIPE; a TLS write on
// the same socket must not kill the process with SIGPIPE instead.
TEST(ContextTest, WritingToAVanishedPeerFailsWithoutSigpipe) {
  auto server_ctx = server_context();
  Context client_ctx;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto accepted = std::async(std::launch::async, [&] { return server_ctx->accept_connection(fds[0]); });
  // The temporary session is ended as soon as its handshake is done, while the descriptor stays
  // open until the close below.
  client_ctx.connect_connection(fds[1]).reset();  // sends its closing alert
  std::unique_ptr<Torvex::SSL::Connection> server(accepted.get());
  ASSERT_TRUE(server);
  close(fds[1]);
  // The default action would end the process, so reaching the checks at all shows that no SIGPIPE
  // was delivered. The former handler is put back before anything is checked.
  const auto old_handler = signal(SIGPIPE, SIG_DFL);
  int result = 1;
  // Starting from 1, the loop runs until a write fails, at most three times, so an early write
  // that is still taken does not fail the test.
  for (int i = 0; i < 3 && result > 0; ++i) result = server->write("data", 4);
  signal(SIGPIPE, old_handler);
  EXPECT_LE(result, 0);
  EXPECT_EQ(errno, EPIPE);
  server.reset();
  close(fds[0]);
}

TEST(ContextTest, ClientFailsAgainstPeerThatDoesNotSpeakTls) {
  Context client_ctx;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const char junk[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
  // The answer lies in the socket before the handshake starts, so no second thread is needed.
  ASSERT_GT(write(fds[0], junk, sizeof junk - 1), 0);
  TestSupport::LogCapture log;
  EXPECT_EQ(client_ctx.connect_connection(fds[1]), nullptr);
  EXPECT_TRUE(log.contains("SSL: Failed to connect SSL", 1));
  EXPECT_GE(log.lines().size(), 2u);  // with OpenSSL's own reason
  close(fds[0]);
  close(fds[1]);
}

// A peer that opens the connection and then sends nothing, or dribbles one
// byte at a time, must not hold the worker longer than the handshake limit.
TEST(ContextTest, HandshakeHasAnOverallDeadline) {
  auto ctx = server_context();
  // The dribbling peer sends six bytes 100 ms apart, about 600 ms in all. No single gap reaches
  // 300 ms, so a limit on each read would not trip; a limit on the whole handshake does.
  ctx->set_handshake_timeout(300);
  for (const bool dribble : {false, true}) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::atomic<bool> done{false};
    std::thread peer([&] {
      // A TLS record header that promises more than ever comes.
      const unsigned char hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
      // In the silent round the condition is false from the start, so the thread sends nothing and
      // ends; the open descriptor alone keeps the server waiting.
      for (std::size_t i = 0; dribble && i < sizeof hello && !done; ++i) {
        if (write(fds[1], hello + i, 1) != 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    TestSupport::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ctx->accept_connection(fds[0]), nullptr);
    EXPECT_TRUE(log.contains("SSL: Failed to accept SSL", 1));
    // Far above the 300 ms limit, to leave room for a busy machine, yet enough to catch a
    // handshake that hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // Set before the join, so a peer still dribbling stops at its next check.
    done = true;
    peer.join();
    close(fds[0]);
    close(fds[1]);
  }
}

TEST(ContextTest, RefusesKeysAndCertificatesThatDoNotRead) {
  const auto& pki = TestPKI::get();
  Context ctx;
  ASSERT_TRUE(ctx.is_valid());
  // A wrong phrase and an empty one are both refused, and neither spoils the context: the right
  // phrase then loads the same key.
  EXPECT_FALSE(ctx.use_private_key(pki.text("server-enc.key"), "wrong"));
  EXPECT_FALSE(ctx.use_private_key(pki.text("server-enc.key"), ""));
  EXPECT_TRUE(ctx.use_private_key(pki.text("server-enc.key"), pki.pass_phrase));
  EXPECT_FALSE(ctx.use_certificate(""));
  EXPECT_FALSE(ctx.use_certificate("not a certificate\n"));
  // The certificate is accepted after two refusals, so a failed attempt leaves the loaded key
  // usable.
  EXPECT_TRUE(ctx.use_certificate(pki.text("server.pem")));
}

}  // namespace
