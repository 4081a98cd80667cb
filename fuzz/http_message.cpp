// The HTTP/RTSP message reader: request after request from one connection's
// bytes, as the RTSP, HTTP and SOAP front ends read them, with what they do
// next to a message that reads (headers, cookies, the URL, writing a reply);
// and the size of a request that a waiting connection's bytes tell, which
// must cover what the reader takes of them.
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

// The request that request_size says has arrived whole reads from those
// bytes alone as it reads from all of them.
void check_request_size(const std::string& bytes) {
  constexpr std::size_t MAX_BODY = 64 * 1024;
  const std::size_t whole = HTTPMessage::request_size(bytes, MAX_BODY);
  if (whole == 0 || whole > bytes.size()) return;
  HTTPMessage from_all, from_part;
  from_all.max_body = from_part.max_body = MAX_BODY;
  std::istringstream all(bytes), part(bytes.substr(0, whole));
  const bool read_all = from_all.read(all, false);
  const bool read_part = from_part.read(part, false);
  // A response's size is its head alone: it is never what a server waits for.
  if (!read_all || from_all.method.empty()) return;
  if (!read_part || from_part.method != from_all.method || from_part.body != from_all.body) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  HTTPMessage::head_complete(bytes);
  check_request_size(bytes);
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
