/*
 * Checks the SOAP message class from both ends: messages built in memory and printed, and text or
 * streams read through Parser. Most reading tests go through Parsed, which keeps the message
 * together with the parser's error stream, so a test can check both the result and the reason
 * given for a refusal. Whatever prefix the sender used, names in the envelope's namespace are
 * looked up under "env", and a failed lookup gives the shared Element::none, which tests recognise
 * by its address. The last tests cover flatten_multirefs, which replaces href references by copies
 * of the elements they name.
 */
#include "messaging/soap/message.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "messaging/soap/namespaces.h"
#include "messaging/soap/parser.h"
#include "support/soap_envelopes.h"

namespace {

using Torvex::SOAP::HeaderBlock;
using Torvex::SOAP::Message;
using Torvex::SOAP::Parser;
using Torvex::XML::Element;
using Role = HeaderBlock::Role;

using TestSupport::SOAP11;
using TestSupport::SOAP12;

// A message parsed from text, with the parser's complaints kept.
struct Parsed {
  // Member order matters: the parser is built on this stream, so the stream must be constructed
  // first and destroyed last.
  std::ostringstream errors;
  Parser parser{errors};
  std::unique_ptr<Message> message;

  explicit Parsed(const std::string& text, std::size_t max_length = Parser::DEFAULT_MAX_LENGTH) {
    // The cap must be set before the message is made, because the Message constructor does the
    // parsing. That is why `message` is a pointer filled in here and not a member initialised with
    // the others.
    parser.set_max_length(max_length);
    message = std::make_unique<Message>(text, parser);
  }
};

// Writes the prefix "s" and not "env", so tests that look up "env:" names also exercise the
// renaming. The Header element is present even when `header` is empty.
std::string envelope(const std::string& header, const std::string& body, const std::string& ns = SOAP12) {
  return "<s:Envelope xmlns:s=\"" + ns + "\"><s:Header>" + header + "</s:Header><s:Body>" + body +
         "</s:Body></s:Envelope>";
}

TEST(SoapMessageTest, EitherEnvelopeVersionUnderAnyPrefixReadsAsEnv) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"1.1 under soap", "<soap:Envelope xmlns:soap=\"" + SOAP11 +
                             "\"><soap:Body><m:ping xmlns:m=\"urn:m\"/></soap:Body></soap:Envelope>"},
      {"1.2 under s12", "<s12:Envelope xmlns:s12=\"" + SOAP12 +
                            "\"><s12:Header/><s12:Body><m:ping xmlns:m=\"urn:m\"/></s12:Body></s12:Envelope>"},
      {"1.2 as default namespace",
       "<Envelope xmlns=\"" + SOAP12 + "\"><Body><m:ping xmlns:m=\"urn:m\"/></Body></Envelope>"},
      {"1.1 under env itself",
       "<env:Envelope xmlns:env=\"" + SOAP11 + "\"><env:Body><m:ping xmlns:m=\"urn:m\"/></env:Body></env:Envelope>"},
  };
  // Only names in the envelope's namespace are renamed: an unprefixed Envelope becomes
  // env:Envelope, while m:ping keeps its own prefix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Parsed parsed(c.text);
    ASSERT_TRUE(parsed.message->is_valid()) << parsed.errors.str();
    EXPECT_EQ(parsed.message->doc->name, "env:Envelope");
    // get_child returns a reference even when nothing matches, so a miss shows only as the address
    // of Element::none.
    EXPECT_NE(&parsed.message->doc->get_child("env:Body"), &Element::none);
    EXPECT_EQ(parsed.message->get_body().name, "m:ping");
    EXPECT_EQ(parsed.errors.str(), "");
  }
}

TEST(SoapMessageTest, ANewEnvelopePrintsDeclarationEnvelopeHeaderAndBody) {
  const Message message(SOAP12);
  EXPECT_EQ(message.to_string(), "<?xml version=\"1.0\"?>\n<env:Envelope xmlns:env=\"" + SOAP12 +
                                     "\">\n  <env:Header/>\n  <env:Body/>\n</env:Envelope>\n");
  std::ostringstream streamed;
  streamed << message;
  EXPECT_EQ(streamed.str(), message.to_string());
}

TEST(SoapMessageTest, WrittenMessagesParseBackToTheSameText) {
  for (const std::string& ns : {SOAP11, SOAP12}) {
    SCOPED_TRACE(ns);
    Message built(ns);
    // The block's name uses the prefix p, so p has to be declared on it, or the printed text would
    // hold an undeclared prefix.
    built.add_header("p:trace", Role::ROLE_NEXT, true, false)->set_attr("xmlns:p", "urn:p");
    Element* body = built.add_body("hv:stream-stop-request", "hv", "urn:hv");
    body->set_attr("id", "1a2b");
    // Holds characters that XML reserves, so the text survives only if it is escaped when written
    // and unescaped when read.
    body->add("hv:note", "a < b & c");

    Parsed parsed(built.to_string());
    ASSERT_TRUE(parsed.message->is_valid()) << parsed.errors.str();
    // Holds only if the line breaks and indentation added by the printer do not come back as
    // content; otherwise the second printing would differ from the first.
    EXPECT_EQ(parsed.message->to_string(), built.to_string());
    EXPECT_EQ(parsed.message->get_body().get_child("hv:note").content, "a < b & c");
  }
}

TEST(SoapMessageTest, ReadsFromAStream) {
  std::istringstream in(envelope("", "<a/>"));
  std::ostringstream errors;
  Parser parser(errors);
  const Message message(in, parser);
  EXPECT_TRUE(message.is_valid()) << errors.str();
}

TEST(SoapMessageTest, MalformedAndForeignDocumentsAreInvalidAndSayWhy) {
  // 300 balanced levels: the document is well formed, so depth is the only ground for refusing it.
  std::string deep;
  for (int i = 0; i < 300; i++) deep += "<d>";
  for (int i = 0; i < 300; i++) deep += "</d>";
  const struct {
    const char* what;
    std::string text;
    std::string error;  // a line the parser's error stream must hold
  } cases[] = {
      {"not XML", "this is not xml", "XML Fatal Error: Non-tag data at start of document at line 1"},
      {"empty", "", "XML Fatal Error: Empty or unreadable document at line 1"},
      {"cut short", "<env:Envelope xmlns:env=\"" + SOAP12 + "\"><env:Body>", "XML Fatal Error:"},
      {"foreign document", "<html><body/></html>", "Incorrect SOAP envelope: html"},
      {"envelope in another namespace", "<e:Envelope xmlns:e=\"urn:other\"><e:Body/></e:Envelope>",
       "Incorrect SOAP envelope: e:Envelope"},
      {"envelope without a namespace", "<Envelope><Body/></Envelope>", "Incorrect SOAP envelope: Envelope"},
      {"header but no body", "<s:Envelope xmlns:s=\"" + SOAP12 + "\"><s:Header><h/></s:Header></s:Envelope>",
       "SOAP message has no Body"},
      {"nested too deeply", envelope("", deep), "XML Fatal Error: Elements nested too deeply"},
  };
  // The namespace decides, not the local name: "Envelope" under urn:other, or under none, is
  // refused just like "html". Each message is looked for as a part of the stream, so a row may
  // give only its beginning, as "cut short" does.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Parsed parsed(c.text);
    EXPECT_FALSE(parsed.message->is_valid());
    EXPECT_NE(parsed.errors.str().find(c.error), std::string::npos) << parsed.errors.str();
  }
}

TEST(SoapMessageTest, TextOverTheSizeCapIsRefusedUnparsed) {
  const std::string text = envelope("", "<a>" + std::string(200, 'x') + "</a>");
  // The cap is inclusive: a text of exactly max_length bytes is parsed, and one byte less of room
  // refuses it.
  Parsed fits(text, text.size());
  EXPECT_TRUE(fits.message->is_valid()) << fits.errors.str();

  Parsed over(text, text.size() - 1);
  EXPECT_FALSE(over.message->is_valid());
  // Equality, not a search: any XML complaint beside this line would mean that the text had
  // reached the parser after all.
  EXPECT_EQ(over.errors.str(), "SOAP message too long: over " + std::to_string(text.size() - 1) + " bytes\n");

  // The stream constructor must keep to the same cap. The text holds over 200 bytes, so a cap of
  // 100 refuses it.
  std::istringstream in(text);
  std::ostringstream errors;
  Parser parser(errors);
  parser.set_max_length(100);
  EXPECT_FALSE(Message(in, parser).is_valid());
  EXPECT_EQ(errors.str(), "SOAP message too long: over 100 bytes\n");
}

TEST(SoapMessageTest, AnInvalidMessageIsEmptyAndStaysUnchanged) {
  Parsed parsed("<html/>");
  Message& message = *parsed.message;
  // An invalid message prints this marker and not an empty string.
  EXPECT_EQ(message.to_string(), "INVALID SOAP!\n");
  EXPECT_EQ(&message.get_body(), &Element::none);
  EXPECT_EQ(&message.get_body("a"), &Element::none);
  EXPECT_TRUE(message.get_bodies().empty());
  EXPECT_TRUE(message.get_headers().empty());
  HeaderBlock block;
  EXPECT_FALSE(message.get_header("h", block));
  // Every way of adding a part gives nullptr here, so a caller working on a message that may be
  // invalid must check the pointer before using it.
  EXPECT_EQ(message.add_body(std::make_unique<Element>("a")), nullptr);
  EXPECT_EQ(message.add_body("a", "p", "urn:p"), nullptr);
  EXPECT_EQ(message.add_header(std::make_unique<Element>("h")), nullptr);
  EXPECT_EQ(message.add_header("h", Role::ROLE_NEXT, true, true), nullptr);
  // These three calls return nothing to check, so the unchanged marker text below is the evidence
  // that they did nothing.
  message.add_namespace("xmlns:p", "urn:p");
  message.add_wsdl_namespaces();
  message.flatten_multirefs();
  EXPECT_EQ(message.to_string(), "INVALID SOAP!\n");
}

TEST(SoapMessageTest, HeaderBlocksReadRoleAndFlags) {
  const std::string none = Torvex::SOAP::ROLE_NONE_URI;
  const std::string next = Torvex::SOAP::ROLE_NEXT_URI;
  const std::string ultimate = Torvex::SOAP::ROLE_ULTIMATE_RECEIVER_URI;
  // A missing role and an empty one both mean the ultimate receiver, and a URI that is none of the
  // three known ones reads as ROLE_OTHER. The flags accept more than one spelling: "1" and "true"
  // set mustUnderstand, "yes" sets relay.
  const struct {
    std::string attributes;  // on <h:b>, the envelope under the prefix s
    Role role;
    bool must_understand;
    bool relay;
  } cases[] = {
      {"", Role::ROLE_ULTIMATE_RECEIVER, false, false},
      {" s:role=\"\"", Role::ROLE_ULTIMATE_RECEIVER, false, false},
      {" s:role=\"" + ultimate + "\"", Role::ROLE_ULTIMATE_RECEIVER, false, false},
      {" s:role=\"" + none + "\"", Role::ROLE_NONE, false, false},
      {" s:role=\"" + next + "\"", Role::ROLE_NEXT, false, false},
      {" s:role=\"urn:my-application\"", Role::ROLE_OTHER, false, false},
      {" s:mustUnderstand=\"1\"", Role::ROLE_ULTIMATE_RECEIVER, true, false},
      {" s:mustUnderstand=\"true\" s:relay=\"yes\"", Role::ROLE_ULTIMATE_RECEIVER, true, true},
      {" s:mustUnderstand=\"false\" s:relay=\"0\"", Role::ROLE_ULTIMATE_RECEIVER, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    // The second block carries no attributes. It is there to show that lookup by name picks the
    // right block and that get_headers keeps document order.
    Parsed parsed(envelope("<h:b xmlns:h=\"urn:h\"" + c.attributes + "/><h:c xmlns:h=\"urn:h\"/>", "<a/>"));
    HeaderBlock block;
    ASSERT_TRUE(parsed.message->get_header("h:b", block)) << parsed.errors.str();
    EXPECT_EQ(block.content->name, "h:b");
    EXPECT_EQ(block.role, c.role);
    EXPECT_EQ(block.must_understand, c.must_understand);
    EXPECT_EQ(block.relay, c.relay);
    // The return value alone tells a miss; what `block` holds afterwards is not checked.
    EXPECT_FALSE(parsed.message->get_header("h:missing", block));

    const auto blocks = parsed.message->get_headers();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks.front().role, c.role);
    EXPECT_EQ(blocks.back().content->name, "h:c");
  }
}

TEST(SoapMessageTest, AddHeaderWritesOnlyWhatIsSet) {
  Message message(SOAP12);
  // The ultimate receiver is what a missing role means, and false is what a missing flag means, so
  // this block needs no attributes at all.
  Element* plain = message.add_header("p:plain", Role::ROLE_ULTIMATE_RECEIVER, false, false);
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(plain->attrs.empty());

  Element* next = message.add_header("p:next", Role::ROLE_NEXT, true, true);
  // Attributes are held in a sorted map, so the comparison does not depend on the order in which
  // add_header set them.
  EXPECT_EQ(next->attrs,
            (std::map<std::string, std::string>{
                {"env:mustUnderstand", "true"}, {"env:relay", "true"}, {"env:role", Torvex::SOAP::ROLE_NEXT_URI}}));
  EXPECT_EQ(message.add_header("p:none", Role::ROLE_NONE, false, false)->get_attr("env:role"),
            Torvex::SOAP::ROLE_NONE_URI);
  // ROLE_OTHER does not say which URI is meant, so there is nothing to write and the block is
  // refused. A role of the application's own goes through the overload that takes the URI, as in
  // the next check.
  EXPECT_EQ(message.add_header("p:other", Role::ROLE_OTHER, true, true), nullptr);
  EXPECT_EQ(message.add_header("p:app", "urn:app", false, true)->attrs,
            (std::map<std::string, std::string>{{"env:relay", "true"}, {"env:role", "urn:app"}}));

  std::vector<std::string> names;
  for (const HeaderBlock& block : message.get_headers()) names.push_back(block.content->name);
  // p:other is absent: the refused block left nothing behind in the Header.
  EXPECT_EQ(names, (std::vector<std::string>{"p:plain", "p:next", "p:none", "p:app"}));
}

TEST(SoapMessageTest, AddPartsMakeAMissingHeaderOrBody) {
  // A missing Header does not make a message invalid, whereas a missing Body does.
  Parsed parsed("<s:Envelope xmlns:s=\"" + SOAP12 + "\"><s:Body/></s:Envelope>");
  Message& message = *parsed.message;
  ASSERT_TRUE(message.is_valid());
  message.add_header(std::make_unique<Element>("h"));
  EXPECT_EQ(message.doc->get_child("env:Header").get_child("h").name, "h");

  Message bare(SOAP12);
  // Removes the Header and Body that a new message starts with, so add_body has to make the Body
  // itself.
  bare.doc->clear_children();
  Element* added = bare.add_body("hv:ok", "hv", "urn:hv");
  // Compares addresses: the returned pointer is the element inside the document, not a copy, so
  // changes made through it reach the message.
  EXPECT_EQ(added->parent, &bare.doc->get_child("env:Body"));
  EXPECT_EQ(added->get_attr("xmlns:hv"), "urn:hv");
  EXPECT_EQ(bare.doc->get_child("env:Body").get_attr("env:encodingStyle"), Torvex::SOAP::ENCODING_11);
}

TEST(SoapMessageTest, BodiesSkipTextAndFindByName) {
  Parsed parsed(envelope("", "<a/>some text<b n=\"1\"/><b n=\"2\"/>"));
  Message& message = *parsed.message;
  EXPECT_EQ(message.get_body().name, "a");
  // Two bodies are named b; the lookup gives the first in document order.
  EXPECT_EQ(message.get_body("b").get_attr("n"), "1");
  std::vector<std::string> names;
  // The loose text between the elements is left out, so callers can treat each entry as an element
  // with a name.
  for (Element* body : message.get_bodies()) names.push_back(body->name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "b"}));

  Parsed empty(envelope("", ""));
  EXPECT_EQ(&empty.message->get_body(), &Element::none);
}

TEST(SoapMessageTest, NamespacesGoOnTheEnvelope) {
  Message message(SOAP11);
  message.add_namespace("xmlns:hv", "urn:one");
  // Adding the same declaration twice replaces its value, so "urn:two" is what remains below.
  message.add_namespace("xmlns:hv", "urn:two");
  message.add_wsdl_namespaces();
  // Compares the complete map, so it also shows that the envelope's own xmlns:env is untouched and
  // that add_wsdl_namespaces contributes exactly five declarations.
  EXPECT_EQ(message.doc->attrs, (std::map<std::string, std::string>{{"xmlns:env", SOAP11},
                                                                    {"xmlns:hv", "urn:two"},
                                                                    {"xmlns:soapenc", Torvex::SOAP::ENCODING_11},
                                                                    {"xmlns:wsdl", Torvex::SOAP::WSDL_11},
                                                                    {"xmlns:wsdlsoap", Torvex::SOAP::WSDL_11_SOAP},
                                                                    {"xmlns:xsd", Torvex::SOAP::XML_SCHEMA},
                                                                    {"xmlns:xsi", Torvex::SOAP::XML_SCHEMA_INSTANCE}}));
}

TEST(SoapMessageTest, TakeMovesTheDocument) {
  Message from(SOAP12);
  from.add_body(std::make_unique<Element>("x"));
  Message to(SOAP11);
  // Everything `to` held is replaced, the envelope version included: it was made as SOAP 1.1 and
  // ends with the 1.2 namespace. `from` loses its document and is invalid from then on.
  to.take(from);
  EXPECT_FALSE(from.is_valid());
  EXPECT_EQ(to.get_body().name, "x");
  EXPECT_EQ(to.doc->get_attr("xmlns:env"), SOAP12);
}

// The body after flatten_multirefs, printed without the envelope.
std::string flattened(const std::string& body) {
  Parsed parsed(envelope("", body));
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot be used
  // in a function that returns a string.
  EXPECT_TRUE(parsed.message->is_valid()) << parsed.errors.str();
  parsed.message->flatten_multirefs();
  std::string text;
  for (Element* element : parsed.message->get_bodies()) text += element->to_string();
  return text;
}

TEST(SoapMessageTest, FlattenMultirefsCopiesReferencedElements) {
  // A resolved reference keeps its own name but takes the attributes and children of its target,
  // and its href goes: <a href="#i1"/> becomes <a id="i1" t="x"> with the children c and d. The
  // target itself stays in place. A reference that names nothing, an ancestor or itself is left as
  // it was, since copying an ancestor would put the reference inside its own copy.
  const struct {
    const char* what;
    std::string body;
    std::string expected;
  } cases[] = {
      {"a sibling item", "<a href=\"#i1\"/><item id=\"i1\" t=\"x\"><c>1</c><d/></item>",
       "<a id=\"i1\" t=\"x\">\n  <c>1</c>\n  <d/>\n</a>\n<item id=\"i1\" t=\"x\">\n  <c>1</c>\n  <d/>\n</item>\n"},
      {"without the hash sign", "<a href=\"i1\"/><item id=\"i1\"/>", "<a id=\"i1\"/>\n<item id=\"i1\"/>\n"},
      {"an unknown id", "<a href=\"#nowhere\"><k/></a>", "<a href=\"#nowhere\">\n  <k/>\n</a>\n"},
      {"its own ancestor", "<p id=\"p\"><a href=\"#p\"/></p>", "<p id=\"p\">\n  <a href=\"#p\"/>\n</p>\n"},
      {"itself", "<a id=\"s\" href=\"#s\"/>", "<a href=\"#s\" id=\"s\"/>\n"},
      {"references inside the copy", "<a href=\"#x\"/><x id=\"x\"><b href=\"#y\"/></x><y id=\"y\" v=\"1\"/>",
       "<a id=\"x\">\n  <b id=\"y\" v=\"1\"/>\n</a>\n<x id=\"x\">\n  <b id=\"y\" v=\"1\"/>\n</x>\n<y id=\"y\" "
       "v=\"1\"/>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(flattened(c.body), c.expected);
  }
}

TEST(SoapMessageTest, FlattenMultirefsEndsReferenceCycles) {
  // Each copy would hold a reference back to what is being copied.
  const std::string mutual = flattened("<a id=\"a\"><r href=\"#b\"/></a><b id=\"b\"><r href=\"#a\"/></b>");
  EXPECT_EQ(mutual,
            "<a id=\"a\">\n  <r id=\"b\">\n    <r href=\"#a\"/>\n  </r>\n</a>\n"
            "<b id=\"b\">\n  <r id=\"a\">\n    <r id=\"b\">\n      <r href=\"#a\"/>\n    </r>\n  </r>\n</b>\n");

  // A replaced element that carried ids of its own is never looked up again.
  const std::string replaced = flattened(
      "<a href=\"#t\" id=\"gone\"><k id=\"k\"/></a><t id=\"t\"/><u href=\"#gone\"/>"
      "<v href=\"#k\"/>");
  EXPECT_EQ(replaced, "<a id=\"t\"/>\n<t id=\"t\"/>\n<u href=\"#gone\"/>\n<v href=\"#k\"/>\n");
}

}  // namespace
