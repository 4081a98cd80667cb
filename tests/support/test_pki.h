#pragma once

#include <string>

namespace TestSupport {

// Keys and certificates made with the openssl command the first time a test
// program of a build asks, in a folder beside the test programs that the
// build's test programs share for a day:
//   ca.pem / ca.key            self-signed CA, CN "Test CA"
//   server.pem / server.key    CN "localhost", signed by the CA; key in
//                              "RSA PRIVATE KEY" form
//   server.der                 server.pem as DER
//   server-enc.key             server.key under the pass phrase "open sesame"
//   client.pem / client.key    CN "alice", signed by the CA
//   nocn.pem                   self-signed, subject without a common name
//   trusted.pem                ca.pem in the "TRUSTED CERTIFICATE" form
class TestPKI {
public:
  static const TestPKI& get();

  std::string path(const std::string& name) const { return dir + "/" + name; }
  // The whole file; fails the running test when it cannot be read.
  std::string text(const std::string& name) const;

  const std::string pass_phrase = "open sesame";

  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

private:
  TestPKI();
  // Makes the whole set in the folder `d` (ending in '/').
  void make(const std::string& d) const;
  void openssl(const std::string& arguments) const;

  std::string dir;
};

}  // namespace TestSupport
