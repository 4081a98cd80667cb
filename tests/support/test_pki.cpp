#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace TestSupport {

const TestPKI& TestPKI::get() {
  static const TestPKI pki;
  return pki;
}

TestPKI::TestPKI() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/sorvend-pki-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir = pattern;
  const std::string d = dir + "/";
  const std::string days = " -days 2";
  openssl("req -x509 -newkey rsa:2048 -nodes -keyout " + d + "ca.key -out " + d + "ca.pem" + days +
          " -subj '/CN=Test CA'");
  openssl("genrsa -traditional -out " + d + "server.key 2048");
  openssl("req -new -key " + d + "server.key -subj /CN=localhost -out " + d + "server.csr");
  openssl("x509 -req -in " + d + "server.csr -CA " + d + "ca.pem -CAkey " + d + "ca.key -CAcreateserial -out " +
          d + "server.pem" + days);
  openssl("x509 -in " + d + "server.pem -outform DER -out " + d + "server.der");
  openssl("rsa -in " + d + "server.key -traditional -aes128 -passout 'pass:" + pass_phrase + "' -out " + d +
          "server-enc.key");
  openssl("req -new -newkey rsa:2048 -nodes -keyout " + d + "client.key -subj /CN=alice -out " + d + "client.csr");
  openssl("x509 -req -in " + d + "client.csr -CA " + d + "ca.pem -CAkey " + d + "ca.key -CAcreateserial -out " +
          d + "client.pem" + days);
  openssl("req -x509 -newkey rsa:2048 -nodes -keyout " + d + "nocn.key -out " + d + "nocn.pem" + days +
          " -subj /O=Nameless");
  openssl("x509 -in " + d + "ca.pem -trustout -addtrust serverAuth -out " + d + "trusted.pem");
}

TestPKI::~TestPKI() {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

void TestPKI::openssl(const std::string& arguments) const {
  const std::string command = "openssl " + arguments + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string TestPKI::text(const std::string& name) const {
  std::ifstream in(path(name), std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path(name);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace TestSupport
