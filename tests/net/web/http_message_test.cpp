/*
 * Exercises the HTTP message and header classes through in-memory streams, with no sockets. Most
 * tests hand raw bytes to read() and check the parsed fields, or fill in a message and compare the
 * exact text that write() produces; several do both, so that written output has to parse back. The
 * later tests call the static head_complete() and request_size() on partial input, where the
 * answers must agree with what read() would do with the same bytes. Tables of cases carry the
 * limits and framing rules, and each row names or prints itself on failure.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "net/web/http_message.h"
#include "net/web/mime_headers.h"

using Torvex::Misc::PropertyList;
using Torvex::Web::HTTPMessage;
using Torvex::Web::MIMEHeaders;

namespace {

// Keeps the return value next to the message, so a test can check a refusal and still look at what
// was parsed.
struct Read {
  HTTPMessage message;
  bool ok;
};

// The stream is local, so bytes after the first message are lost with it. Tests that read several
// messages from one connection build their own stream. With to_eof false, a body that has neither
// a length nor chunks is not collected.
Read read(const std::string& text, bool to_eof = false) {
  std::istringstream is(text);
  Read r;
  r.ok = r.message.read(is, to_eof);
  return r;
}

// The expectation does not end the test, so after a failed write the partial text still comes back
// and shows up in the caller's comparison.
std::string written(const HTTPMessage& m, bool headers_only = false) {
  std::ostringstream os;
  EXPECT_TRUE(m.write(os, headers_only));
  return os.str();
}

// Leaves method and url empty. With a code and reason set instead, the message is written with a
// status line and not a request line.
HTTPMessage make_response(int code, const std::string& reason) {
  HTTPMessage m;
  m.version = "HTTP/1.1";
  m.code = code;
  m.reason = reason;
  return m;
}

// Overload for a header block on its own. The text ends with the blank line that closes the block,
// even though no message surrounds it.
std::string written(const MIMEHeaders& h) {
  std::ostringstream os;
  EXPECT_TRUE(h.write(os));
  return os.str();
}

}  // namespace

TEST(HTTPMessage, ReadsRequestAndStatusLines) {
  auto r = read("GET /a?b=1 HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.message.method, "GET");
  EXPECT_EQ(r.message.url.str(), "/a?b=1");
  EXPECT_EQ(r.message.version, "HTTP/1.1");
  EXPECT_EQ(r.message.code, 0);
  // Lookup is case sensitive, and a name that is not there gives an empty string, not an error.
  EXPECT_EQ(r.message.headers.get("host"), "x");
  EXPECT_EQ(r.message.headers.get("accept"), "*/*");
  EXPECT_EQ(r.message.headers.get("Host"), "") << "received names are lower case";

  // Blank lines before the start line are skipped, here two of them. A first word that is a
  // protocol version makes this a status line, so method stays empty.
  r = read("\r\n\r\nRTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.message.version, "RTSP/1.0");
  EXPECT_EQ(r.message.code, 200);
  EXPECT_EQ(r.message.reason, "OK");
  EXPECT_EQ(r.message.method, "");

  // The first two rows differ by one space: "200" straight before the line end is refused, while
  // "200 " is a status line with an empty reason. A bare LF or a bare CR ends a line as well as
  // CRLF does. The third part of a start line runs to the line's end, which is why "weird version"
  // arrives whole.
  struct Case {
    const char* text;
    bool ok;
    const char* version;
    const char* reason;
  } cases[] = {
      {"HTTP/1.1 200\r\n\r\n", false, "", ""},
      {"HTTP/1.1 200 \r\n\r\n", true, "HTTP/1.1", ""},
      {"HTTP/1.1 404 Not  found here\r\n\r\n", true, "HTTP/1.1", "Not  found here"},
      {"GET /x\r\n\r\n", false, "", ""},
      {"GARBAGE\r\n\r\n", false, "", ""},
      {"GET / HTTP/1.1\nHost: a\n\n", true, "HTTP/1.1", ""},
      {"GET / HTTP/1.1\rHost: a\r\r", true, "HTTP/1.1", ""},
      {"GET / HTTP/1.1\r\nHost: a\r\n", false, "HTTP/1.1", ""},
      {"GET / weird version\r\n\r\n", true, "weird version", ""},
  };
  for (const auto& c : cases) {
    auto got = read(c.text);
    EXPECT_EQ(got.ok, c.ok) << c.text;
    // The fields are compared after a successful read alone, so the version and reason in the
    // failing rows are never checked.
    if (got.ok) {
      EXPECT_EQ(got.message.version, c.version) << c.text;
      EXPECT_EQ(got.message.reason, c.reason) << c.text;
    }
  }
}

TEST(HTTPMessage, LineLengthLimits) {
  // "GET /" and " HTTP/1.1" are 5 + 9 = 14 characters, so 7999 - 14 letters make a line of 7999,
  // the longest accepted, and one more is refused. "X: " takes 3 in the same way. In the folded
  // rows the join counts as one space: 4000 + 1 + 3998 = 7999 passes and 4000 + 1 + 4002 = 8003
  // fails, though each line by itself is well within the limit.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"GET /" + std::string(7999 - 14, 'a') + " HTTP/1.1\r\n\r\n", true},
      {"GET /" + std::string(8000 - 14, 'a') + " HTTP/1.1\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nX: " + std::string(7999 - 3, 'b') + "\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nX: " + std::string(8000 - 3, 'b') + "\r\n\r\n", false},
      // Folded values are limited as a whole.
      {"GET / HTTP/1.1\r\nX: " + std::string(4000, 'c') + "\r\n " + std::string(3998, 'd') + "\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nX: " + std::string(4000, 'c') + "\r\n " + std::string(4002, 'd') + "\r\n\r\n", false},
  };
  // Prints the size, since the text itself runs to thousands of characters.
  for (const auto& c : cases) EXPECT_EQ(read(c.text).ok, c.ok) << c.text.size();
}

TEST(HTTPMessage, HeaderLinesAreTidied) {
  // Covers runs of spaces, a line with no colon, a header with no value, continuation lines that
  // start with a space or a tab, and a repeated name.
  auto r = read(
      "GET / HTTP/1.1\r\nX-Long:   a    b  \r\nSubject\r\nEmpty:\r\nVia: a\r\n more\r\n\tand more\r\n"
      "Set-Cookie: 1\r\nSet-Cookie: 2\r\n\r\n");
  ASSERT_TRUE(r.ok);
  auto& h = r.message.headers;
  EXPECT_EQ(h.get("x-long"), "a b");
  EXPECT_EQ(h.get("via"), "a more and more");
  // A missing header and an empty one look the same through get(), so these two lookups cannot
  // tell whether the lines were kept. The count below is what pins that down.
  EXPECT_EQ(h.get("subject"), "");
  EXPECT_EQ(h.get("empty"), "");
  EXPECT_EQ(h.count(), 4u);
  // Of several headers with one name, get() returns the first.
  EXPECT_EQ(h.get("set-cookie"), "1");
}

TEST(HTTPMessage, TooManyHeadersFailTheRead) {
  std::string text = "GET / HTTP/1.1\r\n";
  // Builds exactly as many headers as the limit allows and leaves off the closing blank line, so
  // that both reads below can extend the same text. One header more fails the whole read; the
  // surplus is not quietly dropped.
  for (size_t i = 0; i < MIMEHeaders::default_max_headers; ++i) text += "H" + std::to_string(i) + ": v\r\n";
  EXPECT_TRUE(read(text + "\r\n").ok);
  EXPECT_FALSE(read(text + "One: more\r\n\r\n").ok);
}

TEST(HTTPMessage, InterleavedFrames) {
  // A frame is "$", a channel byte that lands in code, a two-byte length and the payload. The size
  // has to be given because the length holds a zero byte, at which a plain literal would end: 4 +
  // 4 + 18 = 26. The literal is split after \x04 because "abcd" are hex digits and would be taken
  // into the escape.
  auto r =
      read(std::string("$\x01\x00\x04"
                       "abcdGET / RTSP/1.0\r\n\r\n",
                       26));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.message.method, "$");
  EXPECT_EQ(r.message.code, 1);
  EXPECT_EQ(r.message.body, "abcd");

  // A frame, then a request, on one connection.
  std::istringstream is(std::string("$\x02\x00\x00"
                                    "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n$\x03\x01\x00",
                                    40) +
                        std::string(256, 'z'));
  HTTPMessage frame, request, big;
  // A length of zero gives an empty body, and the request begins at the very next byte with no
  // line end between them.
  ASSERT_TRUE(frame.read(is, false));
  EXPECT_EQ(frame.code, 2);
  EXPECT_EQ(frame.body, "");
  ASSERT_TRUE(request.read(is, false));
  EXPECT_EQ(request.method, "OPTIONS");
  EXPECT_EQ(request.headers.get("cseq"), "1");
  // The length has its high byte first: 01 00 is 256. Read the other way round it would be 1.
  ASSERT_TRUE(big.read(is, false));
  EXPECT_EQ(big.code, 3);
  EXPECT_EQ(big.body.size(), 256u);

  // A frame that ends inside its four header bytes fails. Once the header is whole, a payload that
  // ends early still reads: 8 bytes are announced below, 3 arrive, and those 3 become the body.
  EXPECT_FALSE(read(std::string("$\x01", 2)).ok);
  auto shortframe =
      read(std::string("$\x01\x00\x08"
                       "abc",
                       7));
  EXPECT_TRUE(shortframe.ok);
  EXPECT_EQ(shortframe.message.body, "abc");
}

TEST(HTTPMessage, BodyFraming) {
  // A usable Content-Length decides the body whatever to_eof says. Without one, a POST or a
  // response runs to the end of the stream if to_eof is set, but a GET has no body. A length that
  // is not a number counts as absent, so "x" reads "xyz", while -5 gives an empty body. The chunk
  // size is hex and stops at the semicolon: A is 10 bytes, and 2 more make 12. Data that ends
  // where the next chunk size is due fails the read.
  struct Case {
    const char* name;
    std::string text;
    bool to_eof;
    bool ok;
    std::string body;
  } cases[] = {
      {"length on GET", "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef", false, true, "abc"},
      {"GET never to eof", "GET / HTTP/1.1\r\n\r\nabc", true, true, ""},
      {"POST to eof", "POST / HTTP/1.1\r\n\r\nabc", true, true, "abc"},
      {"POST without eof", "POST / HTTP/1.1\r\n\r\nabc", false, true, ""},
      {"response to eof", "HTTP/1.1 200 OK\r\n\r\nxyz", true, true, "xyz"},
      {"POST length zero", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\nabc", true, true, ""},
      {"response length zero", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nxyz", true, true, ""},
      {"junk length to eof", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nxyz", true, true, "xyz"},
      {"short body", "GET / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", false, true, "abc"},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\nabc", true, true, ""},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", false, true, "abcd"},
      {"chunk extension",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nA;name=value\r\n0123456789\r\n"
       "2\r\nxy\r\n0\r\n\r\n",
       false, true, "0123456789xy"},
      {"bad chunk line", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n", false, false, ""},
  };
  for (const auto& c : cases) {
    auto r = read(c.text, c.to_eof);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    // The body left behind by a failed read is not specified, so it is not compared.
    if (c.ok) {
      EXPECT_EQ(r.message.body, c.body) << c.name;
    }
  }
  // A body the stream ends before its length still reads, and says so.
  EXPECT_TRUE(read("GET / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc").message.cut_short);
  // Exactly the announced length is a whole body. In the next case the end of the stream is itself
  // what ends the body, so it does not count as cut short.
  EXPECT_FALSE(read("GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc").message.cut_short);
  EXPECT_FALSE(read("HTTP/1.1 200 OK\r\n\r\nxyz", true).message.cut_short);
}

TEST(HTTPMessage, ChunkedTrailerAddsToHeaders) {
  // The lines between the zero chunk and the final blank line are read as headers and join those
  // from the head, which must still be there afterwards.
  auto r = read("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.message.headers.get("x-a"), "1");
  EXPECT_EQ(r.message.headers.get("x-trailer"), "t");
}

// A peer must not make the server hold more than the body limit.
TEST(HTTPMessage, BodiesAreCappedWhateverTheFraming) {
  const size_t cap = HTTPMessage::default_max_body;
  std::string exact(cap, 'b');
  // The limit is inclusive: a body of exactly cap bytes passes and the next line's cap + 1 does
  // not.
  EXPECT_TRUE(read("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(cap) + "\r\n\r\n" + exact).ok);
  EXPECT_FALSE(read("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(cap + 1) + "\r\n\r\n" + exact + "b").ok);
  // This number does not fit in 64 bits. It has to be refused as too large and not ignored like
  // the junk length "x", because then the read would succeed with an empty body.
  EXPECT_FALSE(read("POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n").ok);
  EXPECT_FALSE(read("POST / HTTP/1.1\r\n\r\n" + exact + "b", true).ok);
  std::string chunks = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 17 chunks of 0x10000 = 65536 bytes make 1114112 in total. The expected failure depends on
  // default_max_body being below that, so raising the default means adding chunks here.
  for (int i = 0; i < 17; ++i) chunks += "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  EXPECT_FALSE(read(chunks + "0\r\n\r\n").ok);
  EXPECT_FALSE(read("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\nabc").ok);

  HTTPMessage small;
  // The limit belongs to the message object and has to be set before read(), which then refuses
  // the announced 3 bytes.
  small.max_body = 2;
  std::istringstream is("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_FALSE(small.read(is, false));
}

// A size past 32 bits must not wrap to a small one (or to 0, ending the
// body early) and let the rest of the data be taken as a new message.
TEST(HTTPMessage, HugeChunkSizesFailTheRead) {
  // 100000004 cut to 32 bits is 4, which is just the length of "abcd", so a wrapped size would
  // read as a good message. 80000000 and ffffffff turn negative in a signed 32-bit integer, and
  // the last one is longer than the 16 hex digits that 64 bits can hold.
  const char* sizes[] = {"100000004", "80000000", "ffffffff", "ffffffffffffffffffff4"};
  for (const char* size : sizes) {
    auto r =
        read(std::string("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n") + size + "\r\nabcd\r\n0\r\n\r\n");
    EXPECT_FALSE(r.ok) << size << " read as body \"" << r.message.body << "\"";
  }
}

// Whatever the framing, a message over the limit fails whole: a read that
// stopped part way and still succeeded would leave the rest of it to be
// taken as the next message on the connection.
TEST(HTTPMessage, MessagesOverASmallLimitFail) {
  // With a limit of 4, a payload of 4 passes and 5 fails. The chunks are 2 and 3 bytes, each
  // within the limit alone, so that row passes only if the running total of 5 is what gets
  // checked.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"frame within",
       std::string("$\x01\x00\x04"
                   "abcd",
                   8),
       true},
      {"frame over",
       std::string("$\x01\x00\x05"
                   "abcde",
                   9),
       false},
      {"length over", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", false},
      {"chunks over", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n", false},
      {"to end over", "HTTP/1.1 200 OK\r\n\r\nabcde", false},
  };
  for (const auto& c : cases) {
    HTTPMessage m;
    m.max_body = 4;
    std::istringstream is(c.text);
    // to_eof is true for the sake of the last row, whose body has no other end. The other rows
    // carry their own length.
    EXPECT_EQ(m.read(is, true), c.ok) << c.name;
  }
}

TEST(HTTPMessage, WritesResponsesAndRequests) {
  HTTPMessage response = make_response(404, "Not found");
  response.headers.put("server", "S");
  // Content-Length is added by the writer and comes before the headers that were put. The first
  // letter of a name is raised and the rest is left alone, so "server" becomes "Server" and,
  // further down, "content-type" becomes "Content-type".
  EXPECT_EQ(written(response), "HTTP/1.1 404 Not found\r\nContent-Length: 0\r\nServer: S\r\n\r\n");

  response.body = "hello";
  // With headers_only the length is still that of the real body, 5, which is what an answer to
  // HEAD needs.
  EXPECT_EQ(written(response, true), "HTTP/1.1 404 Not found\r\nContent-Length: 5\r\nServer: S\r\n\r\n");
  EXPECT_EQ(written(response), "HTTP/1.1 404 Not found\r\nContent-Length: 5\r\nServer: S\r\n\r\nhello");

  // A message with a method and no code is written with a request line.
  HTTPMessage request;
  request.method = "DESCRIBE";
  request.url = "rtsp://h/a";
  request.version = "RTSP/1.0";
  request.headers.put("CSeq", "3");
  request.headers.put("content-type", "x");
  EXPECT_EQ(written(request),
            "DESCRIBE rtsp://h/a RTSP/1.0\r\nContent-Length: 0\r\nCSeq: 3\r\nContent-type: x\r\n\r\n");

  // The writer holds back its own length only for these names and values in this exact spelling.
  // "Chunked" or "content-length" does not stop it, so callers that frame the body themselves have
  // to match the case.
  struct Case {
    const char* name;
    const char* value;
    bool length_added;
  } cases[] = {
      {"Transfer-Encoding", "chunked", false},
      {"Transfer-Encoding", "Chunked", true},
      {"Content-Length", "7", false},
      {"content-length", "7", true},
  };
  for (const auto& c : cases) {
    HTTPMessage m = make_response(200, "OK");
    m.headers.put(c.name, c.value);
    std::string text = written(m);
    // The body is empty, so an added length is 0. The rows that put their own length use 7, which
    // keeps the two apart in the search.
    EXPECT_EQ(text.find("Content-Length: 0\r\n") != std::string::npos, c.length_added) << c.name << c.value;
  }

  std::ostringstream bad;
  // A stream that has already failed ignores output, so write() has to report the state of the
  // stream.
  bad.setstate(std::ios::failbit);
  EXPECT_FALSE(response.write(bad, false));
}

TEST(MIMEHeaders, LongValuesFold) {
  std::string words;
  while (words.size() < 100) words += "word ";
  // Twenty times "word " is 100 characters. Without the last space the value is 99, too long for
  // one line and with a space to break at after each word.
  words.pop_back();
  MIMEHeaders h;
  h.put("x", words);
  std::string text = written(h);
  auto first_end = text.find("\r\n");
  // "X: " takes 3 characters, so first_end - 3 is the length of the value's first piece, which may
  // be 60 at most.
  EXPECT_LE(first_end - 3, 60u);
  EXPECT_EQ(text.substr(first_end, 3), "\r\n ");
  EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");

  MIMEHeaders list;
  list.put("Public", "OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER, TEARDOWN");
  // The first piece is 53 characters, and " SET_PARAMETER," would bring it to 68, over 60. The
  // space at the break moves to the start of the next line, where it marks the continuation, so no
  // character is added to the value.
  EXPECT_EQ(written(list),
            "Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, GET_PARAMETER,\r\n SET_PARAMETER, TEARDOWN\r\n\r\n");

  MIMEHeaders solid;
  // With no space there is nowhere to fold, so a long value stays on one line and is neither cut
  // nor refused.
  std::string one(100, 'z');
  solid.put("y", one);
  EXPECT_EQ(written(solid), "Y: " + one + "\r\n\r\n");

  // Folded output reads back as the same value.
  std::istringstream is(written(list));
  MIMEHeaders back;
  ASSERT_TRUE(back.read(is));
  // The names differ in case because received names are lowered while put names are kept as given.
  EXPECT_EQ(back.get("public"), list.get("Public"));
}

// Outside text put into a header must not be able to add lines of its own.
TEST(MIMEHeaders, LineBreaksNeverReachTheWire) {
  // Line breaks go in through each route used here: the reason, a header value, a header name, the
  // XML element behind the headers, and a cookie. The text is then parsed again, since an extra
  // line would turn up as a header of its own.
  HTTPMessage m = make_response(302, "Found\r\nX-Evil: 1");
  m.headers.put("Location", "/a\r\nSet-Cookie: stolen=1\r\n\r\n<html>");
  // The length of 3 is needed to carry the zero byte in the middle, which has to disappear as
  // well.
  m.headers.put("X-\nName", std::string("v\0w", 3));
  // This goes round put(), so the removal cannot depend on put() alone.
  m.headers.xml.add("Direct", "p\r\nq");
  m.set_cookie("n", "v\r\nX: y", "/\r\nZ: 1", "", Torvex::Time::Stamp());
  std::string text = written(m);
  std::istringstream is(text);
  HTTPMessage back;
  ASSERT_TRUE(back.read(is, false));
  EXPECT_EQ(back.reason, "FoundX-Evil: 1");
  EXPECT_EQ(back.headers.get("location"), "/aSet-Cookie: stolen=1<html>");
  EXPECT_EQ(back.headers.get("x-name"), "vw");
  EXPECT_EQ(back.headers.get("direct"), "pq");
  // A cookie's value is percent-encoded, so its line break survives as %0D%0A, and the colon and
  // space as %3A and %20. The path just loses the break.
  EXPECT_EQ(back.headers.get("set-cookie"), "n=v%0D%0AX%3A%20y; path=/Z: 1");
  // Location, X-Name, Direct, Set-Cookie and the Content-Length that the writer adds. A sixth
  // would mean that some text had become a line.
  EXPECT_EQ(back.headers.count(), 5u);
}

TEST(MIMEHeaders, ListsParametersAndDates) {
  MIMEHeaders h;
  h.put("accept", "a, b,, c ");
  h.put("accept", " d");
  h.put("other", "z");
  // Both accept headers feed one list in the order they were put. Items are trimmed, the empty one
  // between the two commas is dropped, and other names stay out.
  EXPECT_EQ(h.get_all_splitting("accept"), (std::list<std::string>{"a", "b", "c", "d"}));

  std::string value = "text/html; charset=utf-8; flag ; =x; charset = latin1";
  // Changes its argument: the value is cut back to the part before the first semicolon and the
  // parameters are returned. A repeated name keeps its last value, a bare name gets "1", and "=x"
  // has no name and is dropped, which leaves two.
  PropertyList params = MIMEHeaders::split_parameters(value);
  EXPECT_EQ(value, "text/html");
  EXPECT_EQ(params.get("charset"), "latin1");
  EXPECT_EQ(params.get("flag"), "1");
  EXPECT_EQ(params.size(), 2u);
  std::string leading = "; a=1";
  MIMEHeaders::split_parameters(leading);
  EXPECT_EQ(leading, "");

  h.put_date("date");
  EXPECT_TRUE(std::regex_match(h.get("date"), std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                                                         "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                                         "20[0-9][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT")))
      << h.get("date");

  // A copy has to carry the stored headers and also the name of the XML element that holds them.
  MIMEHeaders copy = h;
  EXPECT_EQ(copy.get("other"), "z");
  EXPECT_EQ(copy.xml.name, "headers");
}

TEST(HTTPMessage, Cookies) {
  HTTPMessage m;
  // An empty domain and a default Stamp leave out their attributes, so this cookie has neither a
  // domain nor an expiry.
  m.set_cookie("session", "1f", "/", "", Torvex::Time::Stamp());
  EXPECT_EQ(m.headers.get("Set-Cookie"), "session=1f; path=/");
  HTTPMessage e;
  Torvex::Time::Stamp when(static_cast<std::time_t>(784111777));
  // Name and value are percent-encoded, so the "=" inside the value cannot be taken for the
  // separator. The path and domain here go out as given.
  e.set_cookie("a b", "x=y", "/p", "example.org", when);
  EXPECT_EQ(e.headers.get("Set-Cookie"),
            "a%20b=x%3Dy; expires=Sun, 06 Nov 1994 08:49:37 GMT; domain=example.org; path=/p");

  // Cookies are gathered from both headers, with ";" and "," each ending one. The later a=3
  // replaces a=1, "c=" is kept with an empty value, and "bad" and "x=y=z" are skipped because they
  // do not have exactly one "=".
  auto r = read("GET / HTTP/1.1\r\nCookie: a=1; b=2\r\nCookie: a=3, c=; bad; x=y=z\r\n\r\n");
  ASSERT_TRUE(r.ok);
  PropertyList cookies;
  r.message.get_cookies(cookies);
  EXPECT_EQ(cookies.get("a"), "3");
  EXPECT_EQ(cookies.get("b"), "2");
  EXPECT_TRUE(cookies.has("c"));
  EXPECT_FALSE(cookies.has("x"));
  EXPECT_FALSE(cookies.has("bad"));
  EXPECT_EQ(r.message.get_cookie("b"), "2");
  // An unknown cookie gives an empty string, the same as a cookie with an empty value. has() on
  // the list is the way to tell them apart.
  EXPECT_EQ(r.message.get_cookie("none"), "");
}

TEST(HTTPMessageHead, CompleteOnceReadCanGetPastTheHead) {
  // True means read() can settle the head from these bytes without waiting for more: the block is
  // whole, or the start line or a line's length is already enough to refuse it. Blank lines alone
  // are not a head, since read() skips them. A frame counts once its payload is there too, so 2 of
  // 3 bytes is not enough.
  struct Case {
    std::string bytes;
    bool complete;
  } cases[] = {
      {"", false},
      {"\r\n\r\n", false},
      {"OPTIONS * RTSP/1.0", false},
      {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n", false},
      {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", true},
      {"\r\nOPTIONS * RTSP/1.0\r\n\r\n", true},
      {"GET / HTTP/1.0\n\n", true},
      {"GET / HTTP/1.0\r\rX", true},
      {"junk\r\n\r\n", true},
      // A start line read() refuses needs no header block after it.
      {"GET /x\r\n", true},
      {"\r\nGET\n", true},
      {"HTTP/1.1 200\r\n", true},
      {"GET /x", false},
      {"GET /x HTTP/1.1\r\n", false},
      {std::string("$\x01\x00\x03"
                   "ab",
                   6),
       false},
      {std::string("$\x01\x00\x03"
                   "abc",
                   7),
       true},
      {std::string("$\x01\x00\x00", 4), true},
      {std::string(8000, 'a'), true},
      {std::string(7999, 'a'), false},
      {"GET / HTTP/1.1\r\n" + std::string(8001, 'h') + "\r\n", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Torvex::Web::HTTPMessage::head_complete(c.bytes), c.complete) << c.bytes.substr(0, 40);
}

// How much of a connection's bytes one request takes, as the reader goes:
// the head, then the body its Content-Length or chunks give; 0 while the
// bytes cannot tell yet.
TEST(HTTPMessageHead, RequestSizeIsWhatReadTakes) {
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
  const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // With a limit of 10, "body to come" already gives 38 + 5 = 43, because the head alone fixes the
  // size. Chunks have to arrive in full first: 8 bytes for "abc" and 5 for the end make the 13. A
  // body over the limit counts as the head only, 39 bytes, enough for read() to run and refuse it.
  // The response row is likewise sized without its body.
  struct Case {
    const char* name;
    std::string bytes;
    size_t size;
  } cases[] = {
      {"head incomplete", "GET / HTTP/1.1\r\nHost: a\r\n", 0},
      {"GET", "GET / HTTP/1.1\r\n\r\nGET /next", 18},
      {"body to come", head + "ab", head.size() + 5},
      {"body whole", head + "abcdeGET", head.size() + 5},
      {"length zero", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\nx", 38},
      {"no length", "POST / HTTP/1.1\r\n\r\nx", 19},
      {"length over the limit", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", 39},
      {"chunks to come", chunked + "3\r\nabc\r\n", 0},
      {"chunks whole", chunked + "3\r\nabc\r\n0\r\n\r\nGET", chunked.size() + 13},
      {"trailer to come", chunked + "0\r\nX-T: 1\r\n", 0},
      {"chunks over the limit", chunked + "b\r\n", chunked.size()},
      {"no version", "GET /x\r\n", 8},
      {"response", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 38},
      {"frame",
       std::string("$\x01\x00\x02"
                   "abGET",
                   9),
       6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HTTPMessage::request_size(c.bytes, 10), c.size) << c.name;
    // Every request the size covers reads whole from just those bytes.
    if (c.size == 0 || c.size > c.bytes.size()) continue;
    std::istringstream is(c.bytes.substr(0, c.size));
    HTTPMessage m;
    // The same limit as given to request_size() above; with a different one the two could disagree
    // about a body.
    m.max_body = 10;
    if (m.read(is, false)) {
      // Nothing may be left over. A size larger than what read() takes would swallow the beginning
      // of the next request.
      EXPECT_EQ(is.peek(), std::char_traits<char>::eof()) << c.name;
    }
  }
}
