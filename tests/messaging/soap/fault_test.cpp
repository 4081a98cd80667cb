/*
 * Builds SOAP 1.2 faults in memory and checks them three ways: by their printed text, through
 * accessors such as get_code and get_reason, and by walking the element tree. Round-trip tests
 * hand the printed text to read_back, which parses it into a second Fault, so writer and reader
 * are held to the same document. The last two tests cover the ready-made faults for a version
 * mismatch and for header blocks not understood, whose extra data sits in the envelope's Header
 * and not in the Fault element.
 */
#include "messaging/soap/fault.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "messaging/soap/must_understand_fault.h"
#include "messaging/soap/namespaces.h"
#include "messaging/soap/version_mismatch_fault.h"
#include "support/soap_envelopes.h"

namespace {

using Torvex::SOAP::Fault;
using Torvex::SOAP::Parser;
using Torvex::XML::Element;
using Code = Fault::Code;

using TestSupport::SOAP12;
const std::string XMLNS = Torvex::SOAP::XML_NAMESPACE;

// A fault read back from the text of another.
std::unique_ptr<Fault> read_back(const std::string& text) {
  // Declared before the parser built on it, so it is destroyed after it. Complaints collected here
  // are dropped, as callers judge only the resulting fault.
  std::ostringstream errors;
  Parser parser(errors);
  return std::make_unique<Fault>(text, parser);
}

TEST(SoapFaultTest, ASenderFaultPrintsTheSoap12FaultDocument) {
  Fault fault(Code::CODE_SENDER, "No such stream");
  // Compares the whole document, so indentation, the empty Header, the language attribute and the
  // final newline are all fixed: any change to the printer shows here.
  EXPECT_EQ(fault.to_string(),
            "<?xml version=\"1.0\"?>\n"
            "<env:Envelope xmlns:env=\"" +
                SOAP12 +
                "\">\n"
                "  <env:Header/>\n"
                "  <env:Body>\n"
                "    <env:Fault>\n"
                "      <env:Code>\n"
                "        <env:Value>env:Sender</env:Value>\n"
                "      </env:Code>\n"
                "      <env:Reason xmlns:xml=\"" +
                XMLNS +
                "\">\n"
                "        <env:Text xml:lang=\"en\">No such stream</env:Text>\n"
                "      </env:Reason>\n"
                "    </env:Fault>\n"
                "  </env:Body>\n"
                "</env:Envelope>\n");
  EXPECT_EQ(fault.get_code(), Code::CODE_SENDER);
  EXPECT_EQ(fault.get_reason("en"), "No such stream");
}

TEST(SoapFaultTest, EveryCodeWritesItsTextAndReadsBack) {
  const struct {
    Code code;
    const char* text;
    // Kept apart from `code` because the round trip can lose information: the value cast from 17
    // is written as "UNKNOWN!", so it reads back as CODE_UNKNOWN and not as 17.
    Code read;
  } cases[] = {
      {Code::CODE_VERSION_MISMATCH, "env:VersionMismatch", Code::CODE_VERSION_MISMATCH},
      {Code::CODE_MUST_UNDERSTAND, "env:MustUnderstand", Code::CODE_MUST_UNDERSTAND},
      {Code::CODE_DATA_ENCODING_UNKNOWN, "env:DataEncodingUnknown", Code::CODE_DATA_ENCODING_UNKNOWN},
      {Code::CODE_SENDER, "env:Sender", Code::CODE_SENDER},
      {Code::CODE_RECEIVER, "env:Receiver", Code::CODE_RECEIVER},
      {Code::CODE_UNKNOWN, "UNKNOWN!", Code::CODE_UNKNOWN},
      {static_cast<Code>(17), "UNKNOWN!", Code::CODE_UNKNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Fault fault(c.code, "why");
    EXPECT_EQ(Fault::get_code_text(c.code), c.text);
    EXPECT_EQ(fault.get_code_name(), c.text);
    EXPECT_EQ(fault.get_code(), c.read);

    // Through text, under another envelope prefix.
    std::string text = fault.to_string();
    // Each pass removes one match and "f:" adds none, so the loop ends. It changes element names
    // and the code text alike, "env:Sender" becoming "f:Sender", but misses the declaration, where
    // "env" is followed by "=". The next loop renames that.
    for (std::size_t at; (at = text.find("env:")) != std::string::npos;) text.replace(at, 4, "f:");
    for (std::size_t at; (at = text.find("xmlns:env")) != std::string::npos;) text.replace(at, 9, "xmlns:f");
    auto back = read_back(text);
    // The envelope is known by its namespace, so the renamed prefix still makes a valid message.
    ASSERT_TRUE(back->is_valid());
    // The code text is content, not a name: only a sender using "env" gives a known code.
    EXPECT_EQ(back->get_code(), Code::CODE_UNKNOWN);
    EXPECT_EQ(read_back(fault.to_string())->get_code(), c.read);
    EXPECT_EQ(back->get_reason("en"), "why");
  }
}

TEST(SoapFaultTest, CodeTextsCompareExactly) {
  Fault fault(Code::CODE_SENDER, "r");
  // Edits the live tree through the returned reference. One trailing space is enough to make the
  // code unknown, as the text is not trimmed before it is compared.
  fault.get_body("env:Fault").get_child("env:Code").get_child("env:Value").content = "env:Sender ";
  EXPECT_EQ(fault.get_code(), Code::CODE_UNKNOWN);
}

TEST(SoapFaultTest, ReasonsAreFoundByExactLanguage) {
  Fault fault(Code::CODE_RECEIVER, "Disk full");
  // A language without a text gives an empty string, with no fall-back to the English reason, and
  // "EN" does not match "en".
  EXPECT_EQ(fault.get_reason("de"), "");
  EXPECT_EQ(fault.get_reason("EN"), "");
  fault.add_reason("Platte voll", "de");
  EXPECT_EQ(fault.get_reason("de"), "Platte voll");
  EXPECT_EQ(fault.get_reason("en"), "Disk full");
  EXPECT_EQ(read_back(fault.to_string())->get_reason("de"), "Platte voll");
}

TEST(SoapFaultTest, OptionalPartsGoUnderTheFaultInOrder) {
  Fault fault(Code::CODE_SENDER, "r");
  // The subcode goes inside env:Code, so it is missing from the list of names below, and both
  // details share a single env:Detail.
  fault.set_subcode("hv:NoStream");
  fault.set_node("urn:node");
  fault.set_role("urn:role");
  fault.add_detail(std::make_unique<Element>("hv:why", "gone"));
  fault.add_detail(std::make_unique<Element>("hv:when", "now"));

  Element& element = fault.get_body("env:Fault");
  std::vector<std::string> names;
  for (Element* child : element.children) names.push_back(child->name);
  EXPECT_EQ(names, (std::vector<std::string>{"env:Code", "env:Reason", "env:Node", "env:Role", "env:Detail"}));
  EXPECT_EQ(element.get_child("env:Code").get_child("env:Subcode").get_child("env:Value").content, "hv:NoStream");
  EXPECT_EQ(element.get_child("env:Node").content, "urn:node");
  EXPECT_EQ(element.get_child("env:Role").content, "urn:role");
  EXPECT_EQ(element.get_child("env:Detail").children.size(), 2u);
  // The subcode brings a second env:Value, nested one level deeper. The fault's own code must
  // still come from the outer one.
  EXPECT_EQ(fault.get_code(), Code::CODE_SENDER);
}

TEST(SoapFaultTest, TextThatIsNoFaultReadsAsUnknown) {
  // Three different failures: no document at all, a sound envelope whose body is something else,
  // and a Fault element with neither code nor reason.
  const std::string texts[] = {
      "not xml",
      "<e:Envelope xmlns:e=\"" + SOAP12 + "\"><e:Body><x:ok xmlns:x=\"urn:x\"/></e:Body></e:Envelope>",
      "<e:Envelope xmlns:e=\"" + SOAP12 + "\"><e:Body><e:Fault/></e:Body></e:Envelope>",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto fault = read_back(text);
    EXPECT_EQ(fault->get_code(), Code::CODE_UNKNOWN);
    EXPECT_EQ(fault->get_code_name(), "");
    EXPECT_EQ(fault->get_reason("en"), "");
    // Nothing is asserted after these calls: adding to a fault that lacks the parts they write to
    // only has to return without crashing.
    fault->add_reason("x", "en");
    fault->set_subcode("x");
  }
}

TEST(SoapFaultTest, VersionMismatchNamesTheSupportedEnvelope) {
  Torvex::SOAP::VersionMismatchFault fault;
  EXPECT_EQ(fault.get_code(), Code::CODE_VERSION_MISMATCH);
  EXPECT_EQ(fault.get_reason("en"), "Version Mismatch");
  const Element& supported =
      fault.doc->get_child("env:Header").get_child("env:Upgrade").get_child("env:SupportedEnvelope");
  // The qname value uses the prefix ns1, so its declaration must stand on the same element for a
  // receiver to resolve the name.
  EXPECT_EQ(supported.attrs, (std::map<std::string, std::string>{{"qname", "ns1:Envelope"}, {"xmlns:ns1", SOAP12}}));
}

TEST(SoapFaultTest, MustUnderstandListsTheBlocksNotUnderstood) {
  Torvex::SOAP::MustUnderstandFault fault;
  EXPECT_EQ(fault.get_code(), Code::CODE_MUST_UNDERSTAND);
  EXPECT_EQ(fault.get_reason("en"), "Mandatory header blocks not understood");
  EXPECT_TRUE(fault.get_headers().empty());

  // The second and third arguments become an attribute on the block, declaring the prefix that the
  // qname uses. Blocks are listed in the order they were added.
  fault.add_not_understood("p:trace", "xmlns:p", "urn:p");
  fault.add_not_understood("q:auth", "xmlns:q", "urn:q");
  const auto headers = fault.get_headers();
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers.front().content->name, "env:NotUnderstood");
  EXPECT_EQ(headers.front().content->attrs,
            (std::map<std::string, std::string>{{"qname", "p:trace"}, {"xmlns:p", "urn:p"}}));
  EXPECT_EQ(headers.back().content->get_attr("qname"), "q:auth");
}

}  // namespace
