#pragma once

#include <string>

typedef struct bio_st BIO;

namespace Torvex::Crypto {

// A read-only memory BIO over `text` (which must outlive it); null on failure.
BIO* open_memory_bio(const std::string& text);

// Everything written to a memory BIO, as text.
std::string memory_bio_text(BIO* bio);

}  // namespace Torvex::Crypto
