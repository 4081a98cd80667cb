#pragma once

// The key-list section of an encrypted stream taken apart, and its wrapped
// keys unwrapped with the openssl command, as a recipient would.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/channel/block_reader.h"
#include "media/mpeg/section.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/temp_dir.h"

namespace Halvern::IndexGen::Testing {

struct Recipient {
  std::string cn;    // PKCN
  std::string keye;  // KEYE
  std::string ekey;  // EKEY
};

struct KeyList {
  std::string version;     // VERS
  std::string encryption;  // ENCT
  std::vector<Recipient> recipients;
};

// The boxes of a container's body: type and body, in order.
inline std::vector<std::pair<std::string, std::string>> boxes_of(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> boxes;
  std::size_t at = 0;
  while (at + 8 <= body.size()) {
    Torvex::Channel::BlockReader in(body.data() + at, 8);
    const std::uint32_t size = in.read_nbo_32();
    if (size < 8 || at + size > body.size()) {
      ADD_FAILURE() << "bad box size " << size << " at " << at;
      break;
    }
    boxes.emplace_back(body.substr(at + 4, 4), body.substr(at + 8, size - 8));
    at += size;
  }
  EXPECT_EQ(at, body.size());
  return boxes;
}

// A key-list section from its pointer field on: checked (table id, length,
// CRC) and its box tree read.
inline KeyList key_list_of(const std::string& section) {
  KeyList list;
  if (section.size() < 13 || section[0] != 0 || static_cast<std::uint8_t>(section[1]) != 0x4B) {
    ADD_FAILURE() << "not a key-list section";
    return list;
  }
  const std::size_t length =
      (static_cast<std::uint8_t>(section[2]) & 0x0F) << 8 | static_cast<std::uint8_t>(section[3]);
  if (section.size() < 4 + length) {
    ADD_FAILURE() << "section cut short";
    return list;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(section.data()) + 1;
  Torvex::Channel::BlockReader crc(bytes + length - 1, 4);
  EXPECT_EQ(Torvex::MPEG::Section::crc(bytes, length - 1), crc.read_nbo_32());
  const auto root = boxes_of(section.substr(9, length - 9));
  if (root.size() != 1 || root[0].first != "HVKL") {
    ADD_FAILURE() << "no HVKL box";
    return list;
  }
  for (const auto& [type, body] : boxes_of(root[0].second)) {
    if (type == "VERS") list.version = body;
    if (type == "ENCT") list.encryption = body;
    if (type != "KEYR") continue;
    Recipient r;
    for (const auto& [inner, content] : boxes_of(body)) {
      if (inner == "PKCN") r.cn = content;
      if (inner == "KEYE") r.keye = content;
      if (inner == "EKEY") r.ekey = content;
    }
    list.recipients.push_back(r);
  }
  return list;
}

// The content key an EKEY body (0x00, then the RSA block) holds, as
// `openssl pkeyutl` decrypts it with the recipient's private key.
inline std::string unwrap_key(const std::string& ekey, const std::string& private_key) {
  TestSupport::TempDir dir;
  EXPECT_FALSE(ekey.empty());
  if (ekey.empty()) return "";
  EXPECT_EQ(ekey[0], '\0');
  const std::string wrapped = dir.write("wrapped.bin", ekey.substr(1));
  std::string out;
  EXPECT_EQ(TestSupport::run_command("openssl pkeyutl -decrypt -inkey '" + private_key + "' -in '" + wrapped +
                                         "' -out '" + dir / "key.bin" + "'",
                                     out),
            0)
      << out;
  return TestSupport::read_file(dir / "key.bin");
}

}  // namespace Halvern::IndexGen::Testing
