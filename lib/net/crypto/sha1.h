#pragma once

#include <cstddef>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace Torvex::Crypto {

// Incremental SHA-1. One thread at a time.
class SHA1 {
public:
  static constexpr std::size_t SIZE = 20;

  SHA1();
  ~SHA1();
  SHA1(const SHA1&) = delete;
  SHA1& operator=(const SHA1&) = delete;

  // Ignored once the result has been taken.
  void update(const void* data, std::size_t length);
  // Fills `result` the first time; later calls leave it untouched.
  void get_result(unsigned char result[SIZE]);
  // 40 lower-case hex digits the first time, then "REUSED SHA1!".
  std::string get_result();

  static void digest(const void* data, std::size_t length, unsigned char result[SIZE]);
  static std::string digest_hex(const void* data, std::size_t length);
  static std::string digest_to_hex(const unsigned char digest[SIZE]);

private:
  EVP_MD_CTX* context;
  bool finished = false;
};

}  // namespace Torvex::Crypto
