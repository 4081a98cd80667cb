/*
 * Builds TLS contexts from an XML configuration element and checks when one results and what is
 * logged on the way. Each test alters a field or two of a default configuration that works, passes
 * it through the fixture's create and then looks at the returned pointer and the captured log.
 * That helper also checks, on every call, that the pass phrase was wiped and that no secret was
 * logged.
 */
#include "net/ssl_openssl/context.h"

#include "foundation/xml/element.h"
#include "support/log_capture.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <memory>
#include <sstream>
#include <string>

namespace {

using TestSupport::TestPKI;
using Torvex::SSL_OpenSSL::Context;
using Torvex::XML::Element;

// Indents every line of a PEM block by eight spaces and puts it on the line
// after its opening tag, as a person would in the configuration file.
std::string indented(const std::string& pem) {
  std::string out = "\n";
  std::istringstream in(pem);
  for (std::string line; std::getline(in, line);) out += "        " + line + "\n";
  // The last spaces indent the closing tag, which stands on its own line after the block.
  return out + "      ";
}

// The defaults describe a configuration that works, so a test sets just the fields it is about.
struct SslConfig {
  std::string enabled = "yes";
  std::string encrypted;  // private-key/@encrypted, absent when empty
  std::string key_file = "server.key";
  std::string cert_file = "server.pem";
  std::string verify;  // the verify element's attributes and children, absent when empty

  std::string xml() const {
    const auto& pki = TestPKI::get();
    std::string text = "<ssl enabled='" + enabled + "'><private-key";
    if (!encrypted.empty()) text += " encrypted='" + encrypted + "'";
    text += ">" + indented(pki.text(key_file)) + "</private-key>";
    // With no file name the certificate element is still written, but empty.
    text += "<certificate>" + (cert_file.empty() ? "" : indented(pki.text(cert_file))) + "</certificate>";
    return text + verify + "</ssl>";
  }
};

class ContextCreateTest : public ::testing::Test {
protected:
  // The phrase is taken by value because Context::create empties the string it is given; the
  // caller's copy, often the shared test phrase, stays whole.
  std::unique_ptr<Context> create(const SslConfig& config, std::string pass_phrase = "") {
    Element holder;
    std::ostringstream errors;
    Element& ssl = holder.add_parsed(config.xml(), errors, 3);  // as the daemon reads its file
    // A failed parse gives the shared none element and not a null pointer, so its address is
    // compared.
    EXPECT_NE(&ssl, &Element::none) << errors.str();
    std::unique_ptr<Context> context(Context::create(ssl, pass_phrase));
    EXPECT_TRUE(pass_phrase.empty()) << "pass phrase left behind";
    // Nothing that was logged may give a secret away.
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.text.find("PRIVATE KEY"), std::string::npos) << line.text;
      EXPECT_EQ(line.text.find(TestPKI::get().pass_phrase), std::string::npos) << line.text;
    }
    return context;
  }

  TestSupport::LogCapture log;
};

TEST_F(ContextCreateTest, EnabledAttributeTakesLeadingOneAsTrue) {
  const struct {
    std::string enabled;
    bool built;
  } cases[] = {{"1", true}, {"yes", true}, {"True", true}, {"no", false}, {"0", false}, {"", false}};
  for (const auto& c : cases) {
    // Lines from the case before would otherwise satisfy or break the checks below.
    log.clear();
    SslConfig config;
    config.enabled = c.enabled;
    EXPECT_EQ(create(config) != nullptr, c.built) << "'" << c.enabled << "'";
    if (c.built) {
      EXPECT_TRUE(log.contains("SSL context initialised OK", 2));
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

TEST_F(ContextCreateTest, ReadsIndentedPemBlocks) {
  auto context = create(SslConfig{});
  ASSERT_TRUE(context);
  EXPECT_TRUE(log.contains("RSA key loaded OK", 2));
}

TEST_F(ContextCreateTest, EncryptedKeyNeedsItsPassPhrase) {
  SslConfig config;
  config.encrypted = "yes";
  config.key_file = "server-enc.key";
  EXPECT_TRUE(create(config, TestPKI::get().pass_phrase));
  EXPECT_FALSE(log.contains("pass phrase required"));

  // The phrase does not fit the key, so no context results, and the log must say why.
  EXPECT_FALSE(create(config, "open sesame!"));
  EXPECT_TRUE(log.contains("Invalid RSA private key or pass phrase - giving up", 1));
}

// With no pass phrase handed in, it is asked for on standard input.
TEST_F(ContextCreateTest, PromptsForAMissingPassPhrase) {
  SslConfig config;
  config.encrypted = "y";
  config.key_file = "server-enc.key";
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  const std::string typed = TestPKI::get().pass_phrase + "\n";
  // The line fits in the pipe's buffer, so it can be written before anyone reads; closing the
  // write end then gives end of file after it.
  ASSERT_EQ(write(in[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  close(in[1]);
  // Standard input is put back right after the call and before the checks, so later tests find it
  // unchanged.
  const int saved_stdin = dup(0);
  dup2(in[0], 0);
  close(in[0]);
  auto context = create(config);
  dup2(saved_stdin, 0);
  close(saved_stdin);
  EXPECT_TRUE(context);
  EXPECT_TRUE(log.contains("SSL RSA key pass phrase required", 2));
}

TEST_F(ContextCreateTest, CertificateThatCannotServeDisablesTls) {
  // The first case has no certificate at all; the second has a valid one that belongs to the
  // client's key and not to the server key in use.
  for (const std::string cert : {"", "client.pem"}) {
    log.clear();
    SslConfig config;
    config.cert_file = cert;
    EXPECT_FALSE(create(config)) << cert;
    EXPECT_TRUE(log.contains("Can't use SSL certificate - disabling", 1)) << cert;
  }
}

TEST_F(ContextCreateTest, VerifyWithoutLocationsLogsButKeepsTheContext) {
  SslConfig config;
  // Verification is switched on with no root given: the failure is logged, yet a context is still
  // returned.
  config.verify = "<verify enabled='yes'/>";
  EXPECT_TRUE(create(config));
  EXPECT_TRUE(log.contains("SSL: Can't load verify locations", 1));
}

}  // namespace
