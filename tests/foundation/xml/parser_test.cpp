/*
 * Feeds text to Parser and checks whether reading threw, what was written to the error stream and
 * which tree was left behind. Table rows go through check, which gives each row its own parser and
 * stream. Later tests reuse one parser to show what lasts between reads: the line count, the place
 * in the input stream and the ownership of the root. A failed read can leave a partial tree, so
 * failing rows state one too.
 */
#include "foundation/xml/parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

namespace Torvex::XML {
namespace {

constexpr int OPT = Parser::FLAG_OPTIMISE;
constexpr int KEEP = Parser::FLAG_KEEP_WHITESPACE;
constexpr int LENIENT = Parser::FLAG_LENIENT;

// ok and errors are separate because neither implies the other: a stray "</a>" reports an error
// yet returns, while "<a></b x>" throws without writing a message.
struct ParseCase {
  std::string input;
  int flags;
  bool ok;             // read_from returned instead of throwing
  std::string errors;  // everything written to the error stream
  std::string tree;    // the root written out, "" when there is none
};

// Builds the complete line a fatal error writes; the default suits inputs that fail before any
// line feed.
std::string fatal(const std::string& message, int line = 1) {
  return "XML Fatal Error: " + message + " at line " + std::to_string(line) + "\n";
}

void check(const ParseCase& c) {
  std::ostringstream serr;
  // A new parser per row matters because line counting carries on from one document to the next.
  Parser parser(serr, c.flags);
  bool ok = true;
  // Only ParseFailed counts as a rejected document; any other exception leaves check and fails the
  // test.
  try {
    parser.read_from(c.input);
  } catch (const ParseFailed&) {
    ok = false;
  }
  EXPECT_EQ(ok, c.ok) << c.input;
  EXPECT_EQ(serr.str(), c.errors) << c.input;
  // Also read after a failure, when it holds whatever was built before the error. With no root it
  // is Element::none, which is recognised by address and stands for an empty tree.
  const Element& root = parser.get_root();
  EXPECT_EQ(&root == &Element::none ? "" : root.to_string(), c.tree) << c.input;
}

TEST(XMLParser, DocumentStructure) {
  // Where both kinds of message appear, a plain error comes first and the fatal one ends the read.
  // Text is stored only once the markup after it is reached, so "<a>x" leaves an empty a. A
  // comment ends at the first "-->" that does not follow another hyphen, so "--->" does not close
  // it. The last row passes a length because a string built from the literal alone would stop at
  // the zero byte.
  const ParseCase cases[] = {
      {"", 0, false, fatal("Empty or unreadable document"), ""},
      {"  \n ", 0, false, fatal("Empty or unreadable document", 2), ""},
      {"hello", 0, false, fatal("Non-tag data at start of document"), ""},
      {"</a>", 0, true, "XML Error: End-tag found but no elements open at line 1\n", ""},
      {"<a><b></a></b>", 0, false,
       "XML Error: Mis-nested tags - expected </b>, opened at line 1, but got </a> at line 1\n" +
           fatal("Input stream failed unexpectedly"),
       "<a>\n  <b/>\n</a>\n"},
      {"<!DOCTYPE a [x]><a/>", 0, true, "", "<a/>\n"},
      // An internal subset ends the declaration early: entities are never defined.
      {"<!DOCTYPE a [<!ENTITY x 'y'>]><a>&x;</a>", 0, false, fatal("Non-tag data at start of document"), ""},
      {"<?xml version='1.0'?>\n<a/>", 0, true, "", "<a/>\n"},
      {"<a><![CDATA[x]]></a>", 0, true, "", "<a/>\n"},
      {"<a><!-- a --->x--></a>", 0, true, "", "<a/>\n"},
      {"<a><!-x>y</a>", 0, true, "XML Error: Weird comment at line 1\n", "<a>\n  y\n</a>\n"},
      {"<a><b/>\n<c></c ></a >", 0, true, "", "<a>\n  <b/>\n  <c/>\n</a>\n"},
      {"<a></b x>", 0, false, "", "<a/>\n"},
      {"<a></1>", 0, false,
       "XML Error: Mis-nested tags - expected </a>, opened at line 1, but got </1> at line 1\n" +
           fatal("Input stream failed unexpectedly"),
       "<a/>\n"},
      {"<a></ >", 0, false, fatal("Illegal end tag"), "<a/>\n"},
      {"<a><?pi ?? >", 0, false, fatal("Unexpected end-of-file in PI"), "<a/>\n"},
      {"<a><!-- x", 0, false, fatal("Unexpected end-of-file in comment"), "<a/>\n"},
      {"<a><!DOCTYPE", 0, false, fatal("Unexpected end-of-file"), "<a/>\n"},
      {"<a><b>", 0, false, fatal("Input stream failed unexpectedly"), "<a>\n  <b/>\n</a>\n"},
      {"<a>x", 0, false, fatal("Unexpected end of stream"), "<a/>\n"},
      {std::string("<a/\0>", 5), 0, false, fatal("Illegal empty close"), ""},
  };
  for (const auto& c : cases) check(c);
}

TEST(XMLParser, TagsAndAttributes) {
  // An error inside the root's start tag leaves no tree, because the element does not exist yet.
  // In "<a>1 < 2</a>" the root is already open and "1" already stored, so both survive the
  // failure; LENIENT turns the lone < into text instead. Attributes need white space between them,
  // and a raw < or a line feed inside a value is accepted.
  const ParseCase cases[] = {
      {"<a b='1' c=\"2\" d = 'x\"y' />", 0, true, "", "<a b=\"1\" c=\"2\" d='x\"y'/>\n"},
      {"<a b='1'c='2'/>", 0, false, fatal("Illegal start tag"), ""},
      {"<a$/>", 0, false, fatal("Illegal start tag"), ""},
      {"<a b='1' b='2'/>", 0, false, fatal("Duplicate attribute name"), ""},
      {"<a b=1/>", 0, false, fatal("Attribute value not quoted"), ""},
      {"<a b/>", 0, false, fatal("No = given for attribute"), ""},
      {"<a -b='1'/>", 0, false, fatal("Illegal attribute name"), ""},
      {"<a b='1", 0, false, fatal("Document ended in attribute value"), ""},
      {"<a b='<&amp;\n  x'/>", 0, true, "", "<a b=\"&lt;&amp;\n  x\"/>\n"},
      {"<a><b x='1'/><1.a-b:c_d/></a>", 0, true, "", "<a>\n  <b x=\"1\"/>\n  <1.a-b:c_d/>\n</a>\n"},
      {"<a>1 < 2</a>", 0, false, fatal("Illegal tag"), "<a>\n  1\n</a>\n"},
      {"<a>1 < 2</a>", LENIENT, true, "", "<a>\n  1 &lt; 2\n</a>\n"},
  };
  for (const auto& c : cases) check(c);
}

TEST(XMLParser, CharacterData) {
  // By default runs of white space shrink to one space, the ends are trimmed and text becomes a
  // child node on its own line. OPT moves text into the element's own content when it is the only
  // child, and KEEP leaves every space. A comment splits text: "x" and "y" are joined by a space
  // by default, but directly under KEEP.
  const ParseCase cases[] = {
      {"<a>  one   two  </a>", 0, true, "", "<a>\n  one two\n</a>\n"},
      {"<a>  one   two  </a>", OPT, true, "", "<a>one two</a>\n"},
      {"<a>  one   two  </a>", KEEP, true, "", "<a>\n    one   two  \n</a>\n"},
      {"<a>x<!-- c -->y</a>", 0, true, "", "<a>\n  x y\n</a>\n"},
      {"<a>x<!-- c -->y</a>", KEEP, true, "", "<a>\n  xy\n</a>\n"},
      {"<a>x<b/>y</a>", OPT, true, "", "<a>\n  x\n  <b/>\n  y\n</a>\n"},
      {"<a>\n <b>1</b>\n</a>", KEEP | OPT, true, "", "<a>\n  \n \n  <b>1</b>\n  \n\n</a>\n"},
      {"<a>&lt;&gt;&amp;&apos;&quot;</a>", OPT, true, "", "<a>&lt;&gt;&amp;'\"</a>\n"},
      {"<a>&#65;&#x42;&#67;</a>", OPT, true, "", "<a>ABC</a>\n"},
      {"<a>&#233;&#x20AC;&#x1F600;</a>", OPT, true, "", "<a>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80</a>\n"},
      {"<a>&#9;&#xA;&#xD7FF;&#xE000;&#xFFFD;&#x10FFFF;</a>", OPT, true, "",
       "<a>\t\n\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xF4\x8F\xBF\xBF</a>\n"},
      {"<a>&#;</a>", 0, false, fatal("Malformed character reference"), "<a/>\n"},
      {"<a>&#12a;</a>", 0, false, fatal("Malformed character reference"), "<a/>\n"},
      {"<a>&#99999999999;</a>", 0, false, fatal("Malformed character reference"), "<a/>\n"},
      // Code points no XML document may hold: written out, they would make
      // one that no longer reads.
      {"<a>&#0;</a>", 0, false, fatal("Malformed character reference"), "<a/>\n"},
      {"<a b='&#x0;'/>", 0, false, fatal("Malformed character reference"), ""},
      {"<a>&#1;</a>", 0, false, fatal("Malformed character reference"), "<a/>\n"},
      {"<a>&#x1F;</a>", 0, false, fatal("Malformed character reference"), "<a/>\n"},
      {"<a>&#xD800;</a>", 0, false, fatal("Malformed character reference"), "<a/>\n"},
      {"<a>&#xFFFE;</a>", 0, false, fatal("Malformed character reference"), "<a/>\n"},
      {"<a>&#x110000;</a>", 0, false, fatal("Malformed character reference"), "<a/>\n"},
      {"<a>&#-1;</a>", 0, false, fatal("Malformed character reference"), "<a/>\n"},
      {"<a>&nbsp;</a>", 0, false, fatal("Unrecognised entity name"), "<a/>\n"},
      {"<a>&lt</a>", 0, false, fatal("Malformed entity reference"), "<a/>\n"},
      {"<a>& x</a>", 0, false, fatal("Weird reference - unescaped '&'?"), "<a/>\n"},
      {"<a>& x</a>", LENIENT | OPT, true, "", "<a>&amp; x</a>\n"},
      {"<a b='&'/>", LENIENT, true, "", "<a b=\"&amp;\"/>\n"},
  };
  // The character references probe both sides of each limit: D7FF and E000 pass but D800 between
  // them fails, FFFD passes but FFFE fails, and 10FFFF passes but 110000 fails. Accepted ones are
  // stored as UTF-8, so &#x20AC; becomes the bytes E2 82 AC.
  for (const auto& c : cases) check(c);
}

TEST(XMLParser, ErrorLinesCountEveryLineFeed) {
  const ParseCase cases[] = {
      {"<?pi\n?>\n<a b='1'c/>", 0, false, fatal("Illegal start tag", 3), ""},
      {"<a b='\n'\nc='1'd/>", 0, false, fatal("Illegal start tag", 3), ""},
      {"<a>\n<!--\n-->&bad;</a>", 0, false, fatal("Unrecognised entity name", 3), "<a/>\n"},
      {"<a>\n\n  <b>\n</a>", 0, false,
       "XML Error: Mis-nested tags - expected </b>, opened at line 3, but got </a> at line 4\n" +
           fatal("Input stream failed unexpectedly", 4),
       "<a>\n  <b/>\n</a>\n"},
  };
  for (const auto& c : cases) check(c);

  std::ostringstream serr;
  Parser parser(serr, 0);
  parser.read_from("<a>\n<b/>\n</a>");
  EXPECT_EQ(parser.get_root().get_child("b").line, 2);
  // The first document's two line feeds leave the count at 3, and the one leading this input makes
  // it 4.
  parser.read_from("\n<c/>");
  EXPECT_EQ(parser.get_root().line, 4);  // counting goes on across documents
}

TEST(XMLParser, StopsAfterTheDocumentElement) {
  std::ostringstream serr;
  Parser parser(serr, 0);
  // Reading must stop right after the root's end tag, so that whatever follows is still in the
  // stream for the next reader.
  std::istringstream in("<a>x</a>tail");
  in >> parser;
  EXPECT_EQ(parser.get_root().name, "a");
  std::string rest;
  std::getline(in, rest);
  EXPECT_EQ(rest, "tail");

  std::istringstream two("<a>x</a>tail");
  parser.read_from(two);
  // The second read starts at "tail", which cannot begin a document. The first read wrote no
  // error, so the stream holds just this one.
  EXPECT_THROW(parser.read_from(two), ParseFailed);
  EXPECT_EQ(serr.str(), fatal("Non-tag data at start of document"));

  std::istringstream docs("<a/><b>1</b> <c/>");
  parser.read_from(docs);
  // Detaching passes ownership to the caller, so a outlives the later reads and is deleted by
  // hand. The white space before the last document is skipped.
  Element* a = parser.detach_root();
  parser.read_from(docs);
  EXPECT_EQ(parser.get_root().name, "b");
  parser.read_from(docs);
  EXPECT_EQ(parser.get_root().name, "c");
  EXPECT_EQ(a->name, "a");
  delete a;
  std::unique_ptr<Element> c(parser.detach_root());
  EXPECT_EQ(c->name, "c");
  EXPECT_EQ(&parser.get_root(), &Element::none);
}

TEST(XMLParser, RootOwnership) {
  std::ostringstream serr;
  Parser parser(serr, 0);
  // With no root, get_root still returns a usable reference while detach_root returns null, so
  // callers must test the two differently.
  EXPECT_EQ(&parser.get_root(), &Element::none);
  EXPECT_EQ(parser.detach_root(), nullptr);
  // The parser takes over the element it is given; the test keeps no pointer through which to free
  // it.
  parser.replace_root(new Element("fresh"));
  EXPECT_EQ(parser.get_root().name, "fresh");
  parser.replace_root(new Element("again"));
  EXPECT_EQ(parser.get_root().name, "again");
}

TEST(XMLParser, NestingDepthIsLimited) {
  std::string deep;
  for (int i = 0; i < Parser::DEFAULT_MAX_DEPTH; i++) deep += "<a>";
  std::ostringstream serr;
  Parser parser(serr, 0);
  // The string already opens as many elements as the limit allows, so even an empty one inside
  // them is too many.
  EXPECT_THROW(parser.read_from(deep + "<a/>"), ParseFailed);
  EXPECT_EQ(serr.str(), fatal("Elements nested too deeply"));

  // Dropping the three characters of one "<a>" makes room for the empty element, so the nesting
  // reaches the limit exactly. The closing loop starts at 1 because that element needs no end tag.
  // The same parser is used on purpose: it must still work after a throw.
  std::string fits = deep.substr(3) + "<a/>";
  for (int i = 1; i < Parser::DEFAULT_MAX_DEPTH; i++) fits += "</a>";
  parser.read_from(fits);
  EXPECT_EQ(parser.get_root().name, "a");

  // The limit counts the root, so a and b fit and c is the third level.
  parser.set_max_depth(2);
  EXPECT_NO_THROW(parser.read_from("<a><b/></a>"));
  EXPECT_THROW(parser.read_from("<a><b><c></c></b></a>"), ParseFailed);
}

TEST(XMLParser, NamespacesTranslateWhenElementsClose) {
  // Elements are matched by the namespace URI their prefix stands for, not by the prefix itself,
  // and an empty target prefix removes it. Attributes without a prefix and the xmlns declarations
  // stay unchanged. In the last row the declaration on B ends with B, so the later e:C keeps its
  // name.
  const struct {
    std::string prefix, input, tree;
  } cases[] = {
      {"env", "<e:Body xmlns:e='urn:x'/>", "<env:Body xmlns:e=\"urn:x\"/>\n"},
      {"env", "<Body xmlns='urn:x'/>", "<env:Body xmlns=\"urn:x\"/>\n"},
      {"", "<e:Body xmlns:e='urn:x'/>", "<Body xmlns:e=\"urn:x\"/>\n"},
      {"env", "<e:A xmlns:e='urn:x' e:k='1' k='2'><e:B/><f:C xmlns:f='urn:y'/></e:A>",
       "<env:A env:k=\"1\" k=\"2\" xmlns:e=\"urn:x\">\n  <env:B/>\n  <f:C xmlns:f=\"urn:y\"/>\n</env:A>\n"},
      {"env", "<o:A xmlns:o='urn:other'><B/></o:A>", "<o:A xmlns:o=\"urn:other\">\n  <B/>\n</o:A>\n"},
      {"env", "<A><e:B xmlns:e='urn:x'/><e:C/></A>", "<A>\n  <env:B xmlns:e=\"urn:x\"/>\n  <e:C/>\n</A>\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream serr;
    Parser parser(serr, 0);
    // The mapping has to be registered before reading, since names are rewritten during the read.
    parser.fix_namespace("urn:x", c.prefix);
    parser.read_from(c.input);
    EXPECT_EQ(parser.get_root().to_string(), c.tree) << c.input;
    EXPECT_EQ(serr.str(), "");
  }
}

}  // namespace
}  // namespace Torvex::XML
