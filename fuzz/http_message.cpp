// The HTTP/RTSP message reader: request after request from one connection's
// bytes, as the RTSP, HTTP and SOAP front ends read them, with what they do
// next to a message that reads (headers, cookies, the URL, writing a reply).
#include <cstddef>
#include <cstdint>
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
    for (std::string value : message.headers.get_all_splitting(name)) Torvex::Web::MIMEHeaders::split_parameters(value);
  Torvex::XML::Element parts("url");
  message.url.split(parts);

  // Written out again, as a reply or a relayed message would be.
  std::ostringstream out;
  message.write(out, false);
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
