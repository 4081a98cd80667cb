/*
 * Reads and writes HTTP and RTSP messages on streams, and measures them in a byte buffer before
 * they are read. read clears the last outcome and runs read_message, which takes the start line
 * and headers through read_first_line and then a body by chunks, by Content-Length or up to the
 * end of the stream. request_size makes the same decisions on bytes in memory, using head_size to
 * find the head and the reading methods themselves to parse it. A change to what read accepts
 * therefore has to be matched in head_size and request_size.
 */
#include "net/web/http_message.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "foundation/text/lines.h"
#include "foundation/text/numbers.h"
#include "foundation/text/transform.h"
#include "net/web/protocol_text.h"

namespace Torvex::Web {

namespace {

constexpr size_t PIECE = 4096;
// Longer than any line read() accepts.
constexpr size_t LONGEST_LINE = 8000;

// The position after the line end at or after `from`; npos when the line
// has not ended yet. A CR ends a line whether or not an LF follows.
size_t after_line_end(std::string_view bytes, size_t from) {
  const size_t end = bytes.find_first_of("\r\n", from);
  if (end == std::string_view::npos) return end;
  if (bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n') return end + 2;
  return end + 1;
}

// Whether a whole start line has what read() takes a request or status line
// from: a first word, a second and the rest, after two spaces.
bool start_line_readable(std::string_view line) {
  const size_t space = line.find(' ');
  return space != std::string_view::npos && line.find(' ', space + 1) != std::string_view::npos;
}

// The body length a message's headers give; -1 when they give none (no
// Content-Length, or one that is not a number).
long long given_length(const MIMEHeaders& headers) {
  // strtoll leaves `end` at the start when it finds no number, which gives -1. A negative length
  // such as "-5" becomes 0, so -1 keeps its single meaning of no length.
  const std::string text = headers.get("content-length");
  char* end = nullptr;
  const long long length = std::strtoll(text.c_str(), &end, 10);
  return end == text.c_str() ? -1 : std::max(length, 0LL);
}

bool is_chunked(const MIMEHeaders& headers) { return Text::tolower(headers.get("transfer-encoding")) == "chunked"; }

}  // namespace

bool HTTPMessage::read_frame(std::istream& is) {
  method.assign(1, '$');
  int channel = is.get();
  int high = is.get();
  int low = is.get();
  if (low == std::char_traits<char>::eof() || high == std::char_traits<char>::eof() ||
      channel == std::char_traits<char>::eof())
    return false;
  code = channel;
  body.clear();
  url = URL();
  version.clear();
  reason.clear();
  // The high byte comes first: 1 and 44 give 300. Two bytes reach 65535 at most, so only a
  // max_body below that can refuse a frame.
  long long length = high * 256 + low;
  // A frame cut short by the stream still counts, one over the limit not.
  return length == 0 || read_body(is, length);
}

size_t HTTPMessage::head_size(std::string_view bytes) {
  size_t at = 0;
  while (at < bytes.size() && (bytes[at] == '\r' || bytes[at] == '\n')) ++at;
  // Only line ends so far, which read_first_line would skip too: no message has begun.
  if (at == bytes.size()) return 0;
  if (bytes[at] == '$') {
    if (bytes.size() - at < 4) return 0;
    // The casts keep bytes above 127 positive where char is signed; 200 would otherwise count as
    // -56. With `at` 0 and length bytes 1 and 44, the frame ends at 4 + 300 = 304.
    const size_t length = static_cast<unsigned char>(bytes[at + 2]) * 256u + static_cast<unsigned char>(bytes[at + 3]);
    const size_t end = at + 4 + length;
    return bytes.size() >= end ? end : 0;
  }
  for (bool first = true;; first = false) {
    const size_t next = after_line_end(bytes, at);
    // An unfinished line normally means waiting. Once it holds LONGEST_LINE bytes it can no longer
    // become acceptable, so everything is handed over for read() to refuse.
    if (next == std::string_view::npos) return bytes.size() - at >= LONGEST_LINE ? bytes.size() : 0;
    // A line that starts with its own line end is the blank one closing the headers. "GET /
    // HTTP/1.1", "Host: a" and a blank line, each with CR LF, move `at` to 16 and 25 and return
    // 27.
    if (!first && (bytes[at] == '\r' || bytes[at] == '\n')) return next;
    if (next - at > LONGEST_LINE) return next;
    // A start line read() refuses is judged at once: a client that sent it
    // may wait for an answer and send nothing more.
    if (first && !start_line_readable(bytes.substr(at, next - at))) return next;
    at = next;
  }
}

bool HTTPMessage::head_complete(std::string_view bytes) { return head_size(bytes) != 0; }

size_t HTTPMessage::request_size(std::string_view bytes, size_t max_body) {
  const size_t head = head_size(bytes);
  if (head == 0) return 0;
  HTTPMessage message;
  message.max_body = max_body;
  std::istringstream head_text{std::string(bytes.substr(0, head))};
  // These need no body: a head that read() refuses, a response, and a frame, whose data head_size
  // has already counted.
  if (!message.read_first_line(head_text) || message.method.empty() || message.method == "$") return head;
  if (is_chunked(message.headers)) {
    std::istringstream body{std::string(bytes.substr(head))};
    // Decodes the chunks on trial. Reaching the end of the bytes while the trailer is read means
    // more may follow, and tellg would give -1 there; otherwise tellg is the length of the chunked
    // body.
    if (message.read_chunked(body)) return body.eof() ? 0 : head + static_cast<size_t>(body.tellg());
    // ENDED only means that chunks are still on their way. Other failures are final, so read() is
    // let in to report them.
    return message.failure == ReadFailure::ENDED ? 0 : head;
  }
  const long long length = given_length(message.headers);
  // A length over max_body is not waited for, since read() refuses it before taking any of the
  // body.
  if (length <= 0 || static_cast<unsigned long long>(length) > max_body) return head;
  return head + static_cast<size_t>(length);
}

bool HTTPMessage::fail(ReadFailure why) {
  failure = why;
  return false;
}

bool HTTPMessage::read_first_line(std::istream& is) {
  std::string line;
  do {
    line.clear();
    bool too_long = false;
    if (!read_protocol_line(is, line, true, &too_long))
      return fail(too_long ? ReadFailure::START_LINE_TOO_LONG : ReadFailure::ENDED);
  } while (line.empty());
  // The stream must now stand at the channel byte, because read_frame takes channel and length
  // from there.
  if (line == "$") return read_frame(is);

  size_t space = line.find(' ');
  if (space == std::string::npos) return fail(ReadFailure::MALFORMED);
  std::string first = line.substr(0, space);
  size_t second = line.find(' ', space + 1);
  if (second == std::string::npos) return fail(ReadFailure::MALFORMED);
  std::string middle = line.substr(space + 1, second - space - 1);
  std::string rest = line.substr(second + 1);
  // A slash in the first word marks a response: "HTTP/1.1 404 Not Found" gives the version, 404
  // and "Not Found", while "GET / HTTP/1.1" gives method, target and version. Each branch resets
  // the other's fields, so a reused message keeps nothing from its last read.
  if (first.find('/') == std::string::npos) {
    method = first;
    url = URL(middle);
    version = rest;
    code = 0;
    reason.clear();
  } else {
    version = first;
    code = Text::stoi(middle);
    reason = rest;
    method.clear();
    url = URL();
  }
  if (headers.read(is)) return true;
  return fail(headers.over_limit ? ReadFailure::HEADERS_TOO_LARGE : ReadFailure::ENDED);
}

bool HTTPMessage::read_body(std::istream& is, long long length) {
  char buffer[PIECE];
  while ((length < 0 || length > 0) && is.good()) {
    size_t want = PIECE;
    if (length > 0 && static_cast<unsigned long long>(length) < want) want = static_cast<size_t>(length);
    is.read(buffer, static_cast<std::streamsize>(want));
    size_t got = static_cast<size_t>(is.gcount());
    // Checked before appending, so body never passes max_body, even by part of a piece. The body
    // is not cleared here, which lets successive chunks add up; callers clear it for a new
    // message.
    if (body.size() + got > max_body) return fail(ReadFailure::BODY_TOO_LARGE);
    body.append(buffer, got);
    if (length > 0) length -= static_cast<long long>(got);
  }
  if (length > 0) cut_short = true;
  return true;
}

bool HTTPMessage::read_chunked(std::istream& is) {
  for (;;) {
    std::string line;
    if (!MIMEHeaders::getline(is, line)) return fail(ReadFailure::ENDED);
    if (line.empty()) {
      // The line end after the previous chunk's data.
      if (!MIMEHeaders::getline(is, line)) return fail(ReadFailure::ENDED);
    }
    // Drops a chunk extension: "5;name=value" leaves "5".
    std::string field = Text::canonicalise_space(Text::split(line, ';').front());
    // 64 bits, so that a size past 32 bits cannot wrap to a small one and
    // shift the framing; anything that large is over the limit anyway.
    uint64_t size = Text::xtoi64(field);
    if (size == 0) {
      // Trailer lines after the last chunk join the message's headers.
      headers.read_more(is);
      return true;
    }
    if (!field.empty() && field[0] == '-') continue;
    // Written as a subtraction because adding a huge size could wrap. It cannot go below zero, as
    // read_body keeps body within max_body: with 1048576 allowed and 1048000 held, 576 more fit.
    if (size > max_body - body.size()) return fail(ReadFailure::BODY_TOO_LARGE);
    if (!read_body(is, static_cast<long long>(size))) return false;
  }
}

bool HTTPMessage::read(std::istream& is, bool read_to_eof) {
  failure = ReadFailure::NONE;
  cut_short = false;
  if (read_message(is, read_to_eof)) return true;
  // read_frame gives no reason when the stream ends inside its three leading bytes; that counts as
  // ENDED.
  if (failure == ReadFailure::NONE) failure = ReadFailure::ENDED;
  return false;
}

bool HTTPMessage::read_message(std::istream& is, bool read_to_eof) {
  if (!read_first_line(is)) return false;
  if (method == "$") return true;
  // Only a response, which has no method, or a POST may run to the end of the stream. Any other
  // request without a length has no body, and waiting for one would block.
  if (!method.empty() && method != "POST") read_to_eof = false;

  const long long length = given_length(headers);
  body.clear();
  // Chunks win over a Content-Length when both are present.
  if (is_chunked(headers)) return read_chunked(is);
  if (length < 0) return read_to_eof ? read_body(is, -1) : true;
  if (length == 0) return true;
  if (static_cast<unsigned long long>(length) > max_body) return fail(ReadFailure::BODY_TOO_LARGE);
  return read_body(is, length);
}

bool HTTPMessage::write_headers(std::ostream& os) const {
  if (method.empty())
    os << without_breaks(version) << " " << code << " " << without_breaks(reason) << "\r\n";
  else
    os << without_breaks(method) << " " << without_breaks(url.str()) << " " << without_breaks(version) << "\r\n";
  // get_child is compared by address with the shared `none` element, which stands for a missing
  // child. A Content-Length already put by the caller is kept, and a chunked message gets none.
  bool has_length = &headers.xml.get_child("Content-Length") != &XML::Element::none;
  if (!has_length && headers.get("Transfer-Encoding") != "chunked") os << "Content-Length: " << body.size() << "\r\n";
  return headers.write(os);
}

bool HTTPMessage::write(std::ostream& os, bool headers_only) const {
  if (os.fail() || os.bad()) return false;
  if (!write_headers(os)) return false;
  if (!headers_only) os << body;
  return os.good();
}

void HTTPMessage::set_cookie(const std::string& name, const std::string& value, const std::string& path,
                             const std::string& domain, Time::Stamp expires) {
  std::string text = URL::encode(name, false) + "=" + URL::encode(value, false);
  // Without a valid time the attribute is left out, and a browser then drops the cookie when its
  // session ends.
  if (expires.valid()) text += "; expires=" + expires.rfc822();
  if (!domain.empty()) text += "; domain=" + domain;
  if (!path.empty()) text += "; path=" + path;
  headers.put("Set-Cookie", text);
}

void HTTPMessage::get_cookies(Misc::PropertyList& cookies) const {
  for (const std::string& item : headers.get_all_splitting("cookie")) {
    for (const std::string& part : Text::split(item, ';')) {
      auto fields = Text::split(Text::canonicalise_space(part), '=');
      // Skips a part that is not one name and one value: "a=1; b; c=3" adds a and c.
      if (fields.size() != 2) continue;
      cookies.add(Text::canonicalise_space(fields.front()), Text::canonicalise_space(fields.back()));
    }
  }
}

std::string HTTPMessage::get_cookie(const std::string& name) const {
  Misc::PropertyList cookies;
  get_cookies(cookies);
  return cookies.get(name);
}

std::ostream& operator<<(std::ostream& os, const HTTPMessage& message) {
  message.write(os, false);
  return os;
}

std::istream& operator>>(std::istream& is, HTTPMessage& message) {
  // The result is dropped, so callers must look at `failure`; a malformed start line need not show
  // in the stream's state.
  message.read(is, false);
  return is;
}

}  // namespace Torvex::Web
