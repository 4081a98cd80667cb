// Base64 in both alphabets: any text decodes safely into a bounded buffer,
// and whatever is encoded decodes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/text/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Torvex::Text::Base64 alphabets[] = {Torvex::Text::Base64(), Torvex::Text::Base64('-', '_', '=')};
  for (const auto& base64 : alphabets) {
    const std::size_t length = Torvex::Text::Base64::binary_length(text);
    // A buffer of what binary_length promises, and one too short, each
    // exactly sized so that a write past it is seen; only the first may
    // take everything.
    for (std::size_t room : {length, length / 2}) {
      std::vector<unsigned char> buffer(room);
      const std::size_t written = base64.decode(text, buffer.data(), room);
      if (written > room + 1 || (room == length && written > room)) std::abort();
    }
    std::string out;
    base64.decode(text, out);
    std::uint64_t value = 0;
    base64.decode(text, value);

    for (int line : {0, 4, 76}) {
      std::string back;
      if (!base64.decode(base64.encode(text, line), back) || back != text) std::abort();
    }
    std::uint64_t number = 0;
    for (std::size_t i = 0; i < size && i < 8; ++i) number = number << 8 | data[i];
    std::uint64_t decoded = ~number;
    if (!base64.decode(base64.encode(number), decoded) || decoded != number) std::abort();
  }
  return 0;
}
