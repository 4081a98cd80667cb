#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "foundation/misc/property_list.h"
#include "foundation/time/stamp.h"
#include "net/web/mime_headers.h"
#include "net/web/url.h"

namespace Torvex::Web {

// One HTTP or RTSP request or response, or an RTSP interleaved data frame
// (method "$", the channel in code, the data in body), read from and written
// to blocking byte streams. A request has a method; a response has none.
// Threads: one thread at a time; no locks.
class HTTPMessage {
public:
  // A body (of any framing) longer than this makes a read fail: bodies read
  // into memory come from the peer and must be bounded.
  static constexpr size_t default_max_body = 1 << 20;

  // Why the last read failed.
  enum class ReadFailure {
    NONE,
    ENDED,      // the stream ended or failed first
    MALFORMED,  // a start line that is neither request nor response
    START_LINE_TOO_LONG,
    HEADERS_TOO_LARGE,  // too many header lines, or one too long
    BODY_TOO_LARGE,     // over max_body
  };

  std::string method;
  URL url;
  int code = 0;
  std::string reason;
  std::string version;
  MIMEHeaders headers;
  std::string body;
  size_t max_body = default_max_body;
  ReadFailure failure = ReadFailure::NONE;  // set by read
  // Set by a read that succeeded with a body (or frame) that the stream
  // ended before the length given.
  bool cut_short = false;

  // read_to_eof lets a response or a POST without a Content-Length take
  // everything up to the end of the stream; "Content-Length: 0" is an empty
  // body either way. On false, `failure` says why.
  bool read(std::istream& is, bool read_to_eof);
  // Whether bytes that have arrived hold what read() needs to get past the
  // head: a whole start line and header block, a whole interleaved frame, a
  // start line that read() refuses (too long, or without the method, target
  // and version of a request), or a header line too long. Bytes before the
  // first request of a connection may be empty lines.
  static bool head_complete(std::string_view bytes);
  // How many bytes, counted from the start of `bytes`, read() without
  // read_to_eof takes for the request or frame they begin: the head and a
  // body by Content-Length or chunks. 0 while more must arrive to tell.
  // Where read() fails part way (a head it refuses, a body over max_body, a
  // chunk size it cannot read) it is where read() gets to, so that read()
  // is reached to judge.
  static size_t request_size(std::string_view bytes, size_t max_body = default_max_body);
  // headers_only leaves the body out but still announces its length.
  bool write(std::ostream& os, bool headers_only) const;

  void set_cookie(const std::string& name, const std::string& value, const std::string& path, const std::string& domain,
                  Time::Stamp expires);
  void get_cookies(Misc::PropertyList& cookies) const;
  std::string get_cookie(const std::string& name) const;

private:
  // Where the head that `bytes` begin ends (head_complete); 0 before.
  static size_t head_size(std::string_view bytes);
  bool read_message(std::istream& is, bool read_to_eof);
  bool read_first_line(std::istream& is);
  bool read_frame(std::istream& is);
  // Appends up to length bytes (to the end of the stream with length -1);
  // false once the body would pass max_body.
  bool read_body(std::istream& is, long long length);
  bool read_chunked(std::istream& is);
  // Records why a read fails; false.
  bool fail(ReadFailure why);
  bool write_headers(std::ostream& os) const;
};

std::ostream& operator<<(std::ostream& os, const HTTPMessage& message);
std::istream& operator>>(std::istream& is, HTTPMessage& message);

}  // namespace Torvex::Web
