// The configuration reader: a document read as the server reads its
// configuration file, queried and edited by a path expression. The input's
// first line is the path, the rest the document.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "foundation/xml/configuration.h"
#include "foundation/xml/element.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string path = input.substr(0, newline);
  const std::string document = newline == std::string::npos ? std::string() : input.substr(newline + 1);

  std::ostringstream errors;
  Torvex::XML::Configuration configuration(errors);
  if (!configuration.read_text(document)) return 0;
  for (const std::string& query : {path, std::string("server/@port"), std::string("*/*")}) {
    configuration.get_elements(query);
    configuration.get_element(query);
    configuration.get_value(query);
    configuration.get_value_bool(query);
    configuration.get_value_int(query);
    configuration.get_value_hex(query);
    configuration.get_value_int64(query);
    configuration.get_value_hex64(query);
    configuration.get_value_real(query);
  }
  configuration.set_value(path, "1");
  configuration.ensure_path(path);
  configuration.get_root().to_string(true);
  return 0;
}
