/*
 * Checks MD5 digests against known values, first with whole texts through sum and then with a text
 * fed in pieces through update and final.
 */
#include "foundation/misc/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Torvex::Misc::MD5;

TEST(MD5, Rfc1321SuiteAndBlockBoundaries) {
  const struct {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // Padding that just fits, just does not, and a whole block.
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(57, 'a'), "652b906d60af96844ebd21b674f35e93"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"},
  };
  MD5 md5;
  // Padding adds one byte and an 8-byte length: 55 + 1 + 8 = 64 just fills a block, while 56 bytes
  // need a second one. One object serves all rows, so state left from one would spoil the next.
  for (const auto& c : cases) EXPECT_EQ(md5.sum(c.text), c.digest) << c.text.size() << " bytes";
  // sum starts afresh each time
  EXPECT_EQ(md5.sum("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(MD5, UpdateInUnevenPiecesMatchesWhole) {
  std::string text(200, 'x');
  // Varied bytes, so that a piece taken from the wrong place changes the digest.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
  MD5 whole;
  std::string expected = whole.sum(text);

  MD5 pieces;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // Adds up to the 200 bytes of the text. After 1 and 62 a block is one byte short, 0 must change
  // nothing, 3 crosses the boundary and leaves 2 bytes over, and 64 and 70 each cross another with
  // a partly filled block.
  const unsigned sizes[] = {1, 62, 0, 3, 64, 70};
  unsigned done = 0;
  for (unsigned n : sizes) {
    pieces.update(p + done, n);
    done += n;
  }
  unsigned char digest[16];
  pieces.final(digest);
  std::string hex;
  char buf[3];
  for (unsigned char b : digest) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  EXPECT_EQ(hex, expected);
}

}  // namespace
