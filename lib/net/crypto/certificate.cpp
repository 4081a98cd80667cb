/*
 * Loads an X.509 certificate from several encodings and hands out its name, public key and PEM
 * form. read works out the encoding through form_of, then gives the text to the matching OpenSSL
 * parser. The object owns at most one X509, and the getters answer for its absence themselves.
 */
#include "net/crypto/certificate.h"

#include "net/crypto/memory_bio.h"
#include "net/crypto/rsa_key.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <istream>
#include <iterator>
#include <ostream>

namespace Torvex::Crypto {

namespace {

const std::string BEGIN = "-----BEGIN CERTIFICATE-----\n";
const std::string END = "-----END CERTIFICATE-----\n";
const std::string BEGIN_TRUSTED = "-----BEGIN TRUSTED CERTIFICATE-----\n";
const std::size_t MAX_CN = 255;

enum class Form { DER, TRUSTED, PEM, BARE };

Form form_of(const std::string& text) {
  // The DER bytes of a certificate include values above 0x7F, in its length fields for one, while
  // PEM and Base64 are plain ASCII.
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return Form::DER;
  if (text.find(BEGIN_TRUSTED) != std::string::npos) return Form::TRUSTED;
  if (text.find(BEGIN) != std::string::npos) return Form::PEM;
  return Form::BARE;
}

// Never prompts: a certificate has no pass phrase.
int no_pass_phrase(char*, int, int, void*) { return 0; }

}  // namespace

Certificate::Certificate(X509* x509_) : x509(x509_) {}

Certificate::~Certificate() { X509_free(x509); }

void Certificate::read(const std::string& text) {
  // The old certificate goes first, so a failure further down leaves none.
  X509_free(x509);
  x509 = nullptr;
  const Form form = form_of(text);
  const std::string pem = form == Form::BARE ? BEGIN + text + END : std::string();
  // Both choices are const strings that live to the end of the call, so no temporary is made that
  // the BIO would outlive.
  BIO* bio = open_memory_bio(form == Form::BARE ? pem : text);
  if (!bio) return;
  switch (form) {
    case Form::DER: x509 = d2i_X509_bio(bio, nullptr); break;
    case Form::TRUSTED: x509 = PEM_read_bio_X509_AUX(bio, nullptr, no_pass_phrase, nullptr); break;
    case Form::PEM:
    case Form::BARE: x509 = PEM_read_bio_X509(bio, nullptr, no_pass_phrase, nullptr); break;
  }
  BIO_free(bio);
  // Parse errors would otherwise stay in the thread's OpenSSL queue and seem to belong to a later
  // call.
  ERR_clear_error();
}

void Certificate::read(std::istream& in) {
  read(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

std::string Certificate::get_cn() const {
  if (!x509) return "INVALID!";
  const X509_NAME* subject = X509_get_subject_name(x509);
  // Searching from -1 finds the first common name when there are several.
  const int index = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (index < 0) return "";
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  if (!data) return "";
  const auto* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(data));
  const std::string cn(bytes, static_cast<std::size_t>(ASN1_STRING_length(data)));
  // A name with an embedded NUL could pass for its prefix where it is shown
  // or compared as C text: no name at all is safer.
  if (cn.find('\0') != std::string::npos) return "";
  return cn.substr(0, MAX_CN);
}

bool Certificate::get_public_key(RSAKey& key) const {
  key.replace(nullptr);
  EVP_PKEY* pkey = x509 ? X509_get0_pubkey(x509) : nullptr;
  // The certificate only lends its key, so a reference is added for RSAKey to free. It is taken
  // last, after the type check, so that no failure leaves one over.
  if (!pkey || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA || EVP_PKEY_up_ref(pkey) != 1) {
    ERR_clear_error();
    return false;
  }
  key.replace(pkey);
  // Makes the key encrypt and print with its public half.
  key.is_private = false;
  return true;
}

std::string Certificate::str() const {
  if (!x509) return "INVALID!";
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return "";
  std::string text = PEM_write_bio_X509(bio, x509) == 1 ? memory_bio_text(bio) : std::string();
  BIO_free(bio);
  return text;
}

void Certificate::write(std::ostream& out) const { out << str(); }

std::ostream& operator<<(std::ostream& out, const Certificate& cert) {
  cert.write(out);
  return out;
}

std::istream& operator>>(std::istream& in, Certificate& cert) {
  cert.read(in);
  return in;
}

}  // namespace Torvex::Crypto
