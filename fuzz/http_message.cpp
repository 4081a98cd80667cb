// The HTTP/RTSP message reader: request after request from one connection's
// bytes, as the RTSP, HTTP and SOAP front ends read them, with what they do
// next to a message that reads (headers, cookies, the URL, writing a reply).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "foundation/misc/property_list.h"
#include "foundation/xml/element.h"
#include "net/web/http_message.h"

namespace {

using Torvex::Web::HTTPMessage;

void use(const HTTPMessage& message) {
  Torvex::Misc::PropertyList cookies;
  message.get_cookies(cookies);
  message.get_cookie("session");
  for (const char* name : {"transport", "session", "range", "scale", "content-type"})
    for (std::string value : message.headers.get_all_splitting(name))
      Torvex::Web::MIMEHeaders::split_parameters(value);
  Torvex::XML::Element parts("url");
  message.url.split(parts);

  // What was read writes out again and reads back with the same body
  // (the writer frames a body by its length; a chunked one is the caller's
  // to encode).
  if (message.method == "$" || !message.headers.get("transfer-encoding").empty()) return;
  std::ostringstream out;
  message.write(out, false);
  std::istringstream again(out.str());
  HTTPMessage copy;
  copy.max_body = message.max_body;
  if (!copy.read(again, false)) std::abort();
  // The writer drops control bytes from the start line, so only the body
  // must come back unchanged.
  if (copy.body != message.body) std::abort();
  std::ostringstream head;
  message.write(head, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  HTTPMessage::head_complete(bytes);
  for (bool to_eof : {false, true}) {
    std::istringstream in(bytes);
    // A connection reads until the stream ends; a bound keeps one input fast.
    for (int i = 0; i < 64 && in; ++i) {
      HTTPMessage message;
      message.max_body = 64 * 1024;
      if (message.read(in, to_eof)) use(message);
    }
  }
  return 0;
}
