/*
 * Exercises URL in both directions: text split into an XML element of parts and joined back,
 * single parts read out, percent-coding, query strings and the check on ids. Most tests walk a
 * table of inputs with expected results, and the loop prints the input with a failure so the row
 * can be found. split_text flattens the element tree into one line, so the names, values, order
 * and absence of parts are compared at once.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/xml/element.h"
#include "net/web/url.h"

using Torvex::Misc::PropertyList;
using Torvex::Web::URL;
using Torvex::XML::Element;

namespace {

// The split as "name=value" pairs in child order, or "FAIL".
std::string split_text(const std::string& text) {
  Element xml;
  // A refused text becomes a word without "=", which no split can produce. An empty text is
  // different: it splits successfully into no children and gives an empty string.
  if (!URL(text).split(xml)) return "FAIL";
  EXPECT_EQ(xml.name, "url");
  std::string out;
  for (const Element* child : xml.children) {
    if (!out.empty()) out += " ";
    out += child->name + "=" + child->content;
  }
  return out;
}

}  // namespace

TEST(URL, Split) {
  struct Case {
    const char* text;
    const char* parts;
  } cases[] = {
      {"rtsp://h:554/a/b?x=1&y=2#f", "scheme=rtsp host=h port=554 path=/a/b query=x=1&y=2 fragment=f"},
      {"rtsp://u:pw@h:554/a", "scheme=rtsp user=u password=pw host=h port=554 path=/a"},
      {"rtsp://u@h/a", "scheme=rtsp user=u host=h path=/a"},
      {"rtsp://:pw@h/a", "scheme=rtsp user= password=pw host=h path=/a"},
      {"/asset?start=10", "path=/asset query=start=10"},
      {"/asset", "path=/asset"},
      {"rtsp://host", "scheme=rtsp host=host"},
      {"rtsp://host:554", "scheme=rtsp host=host port=554"},
      {"rtsp://host:", "scheme=rtsp host=host port="},
      {"rtsp://", "FAIL"},
      {"rtsp://h?x", "scheme=rtsp host=h path= query=x"},
      {"rtsp://h/p#f?x", "scheme=rtsp host=h path=/p fragment=f?x"},
      {"a:/b", "scheme=a path=/b"},
      {"x:?q", "scheme=x path= query=q"},
      {"mailto:x", "scheme=mailto path=x"},
      {"/a:b", "path=/a:b"},
      {"host/x:1", "path=host/x:1"},
      {"/a?", "path=/a query="},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(split_text(c.text), c.parts) << c.text;
}

TEST(URL, BuildsBackFromItsSplit) {
  for (const char* text :
       {"rtsp://h:554/a?b#c", "rtsp://u:p@h:554/a?b#c", "rtsp://u@h/a", "/a?x=1", "http://h", "a:/b"}) {
    Element xml;
    ASSERT_TRUE(URL(text).split(xml));
    EXPECT_EQ(URL(xml).str(), text);
  }
  // Without a scheme the host is left out of the text, so only the path comes back.
  Element no_scheme("url");
  no_scheme.add("host", "h");
  no_scheme.add("path", "/p");
  EXPECT_EQ(URL(no_scheme).str(), "/p");
}

TEST(URL, PartGetters) {
  URL url("rtsp://h/a/b?x=1#top");
  EXPECT_EQ(url.get_path(), "/a/b");
  EXPECT_EQ(url.get_query(), "x=1");
  EXPECT_EQ(url.get_fragment(), "top");
  EXPECT_EQ(URL("rtsp://").get_path(), "");

  PropertyList props;
  props.add("keep", "1");
  // A missing query and an empty one both return false and leave the list as it was, with "keep"
  // its single entry.
  EXPECT_FALSE(URL("/a").get_query(props));
  EXPECT_FALSE(URL("/a?").get_query(props));
  EXPECT_EQ(props.size(), 1u);
  EXPECT_TRUE(URL("/a?x=1+2").get_query(props));
  EXPECT_EQ(props.get("x"), "1 2");
}

TEST(URL, EncodeAndDecode) {
  struct Case {
    const char* plain;
    bool plus;
    const char* encoded;
  } encodes[] = {
      {"a b&c/\xC3\xA9", false, "a%20b%26c%2F%C3%A9"},
      {"a b&c/\xC3\xA9", true, "a+b%26c%2F%C3%A9"},
      {"-._~", false, "-._~"},
      {"!#$%&'()*+,/:;=?@[]", false, "%21%23%24%25%26%27%28%29%2A%2B%2C%2F%3A%3B%3D%3F%40%5B%5D"},
      {"\"<>\\^_`{|}\n\x7F", false, "\"<>\\^_`{|}%0A%7F"},
  };
  // The flag changes only how a space is written, "+" or "%20". Bytes are coded one by one, so the
  // two UTF-8 bytes of one letter become "%C3%A9".
  for (const auto& c : encodes) EXPECT_EQ(URL::encode(c.plain, c.plus), c.encoded) << c.plain;

  struct Decode {
    // Some results hold a NUL byte, which a C string would cut short. "%zzq" gives NUL and "q",
    // and "x%4" gives "x" and byte 4.
    std::string encoded;
    bool plus;
    std::string plain;
  } decodes[] = {
      {"a%20b+c", false, "a b+c"},
      {"a%20b+c", true, "a b c"},
      {"%41%4a", false, "AJ"},
      {"%zzq", false, std::string("\0q", 2)},
      {"x%", false, std::string("x\0", 2)},
      {"x%4", false, "x\x04"},
      {"%2e%2E/", false, "../"},
  };
  for (const auto& c : decodes) EXPECT_EQ(URL::decode(c.encoded, c.plus), c.plain) << c.encoded;
}

TEST(URL, Queries) {
  PropertyList props;
  // Six pieces leave three entries: the second "a" replaces the first, and "c" without "=" and
  // "=z" without a name are dropped. Values are decoded but names are not.
  URL::decode_query("a=1&b=x%20y&a=3&c&=z&n%20m=1", props, false);
  EXPECT_EQ(props.get("a"), "3");
  EXPECT_EQ(props.get("b"), "x y");
  EXPECT_FALSE(props.has("c"));
  EXPECT_FALSE(props.has(""));
  EXPECT_EQ(props.get("n%20m"), "1");
  EXPECT_EQ(props.size(), 3u);

  PropertyList out;
  out.add("b", "2");
  out.add("a", "x y");
  // The output is in name order, not in the order of the add calls.
  EXPECT_EQ(URL::encode_query(out, false), "a=x%20y&b=2");
  EXPECT_EQ(URL::encode_query(out, true), "a=x+y&b=2");
  EXPECT_EQ(URL::encode_query(PropertyList(), true), "");
}

TEST(URL, SafeIdsRefuseNulControlsAndParentSteps) {
  struct Case {
    std::string id;
    bool safe;
  } cases[] = {
      {"movies/film.ts", true}, {"a..b", true},  {"..a/b", true}, {"", true},          {"../etc/passwd", false},
      {"a/../../b", false},     {"a/..", false}, {"..", false},   {"a\\..\\b", false}, {std::string("a\0b", 3), false},
      {"a\nb", false},
  };
  // ".." is refused only as a whole step between slashes or backslashes, so "a..b" and "..a/b"
  // pass.
  for (const auto& c : cases) EXPECT_EQ(URL::is_safe_id(c.id), c.safe) << c.id;
  // The id is decoded first, since the parent step shows only then, as "../secret".
  EXPECT_FALSE(URL::is_safe_id(URL::decode("%2e%2e%2fsecret", false)));
}
