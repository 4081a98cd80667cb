#pragma once

#include <iosfwd>
#include <string>

typedef struct x509_st X509;

namespace Torvex::Crypto {

class RSAKey;

// An X.509 certificate read from PEM (plain or trusted form), DER bytes, or
// the bare Base64 body of a PEM block. One thread at a time.
class Certificate {
public:
  Certificate() = default;
  // Takes ownership of `x509` (may be null).
  explicit Certificate(X509* x509);
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // Replaces the certificate with what the text holds; none on failure.
  void read(const std::string& text);
  void read(std::istream& in);

  bool is_valid() const { return x509 != nullptr; }
  // The OpenSSL certificate, still owned by this object.
  X509* handle() const { return x509; }

  // Subject common name, at most 255 bytes; "" when it has none;
  // "INVALID!" without a certificate.
  std::string get_cn() const;
  // Makes `key` the certificate's RSA public key; false (key not valid)
  // when there is none.
  bool get_public_key(RSAKey& key) const;

  // PEM text; "INVALID!" without a certificate.
  std::string str() const;
  void write(std::ostream& out) const;

private:
  X509* x509 = nullptr;
};

std::ostream& operator<<(std::ostream& out, const Certificate& cert);
std::istream& operator>>(std::istream& in, Certificate& cert);

}  // namespace Torvex::Crypto
