/*
 * Builds SOAP 1.2 fault messages and reads them back. A fault is an env:Fault element in the
 * message body; one constructor creates it with a code and an English reason, the other parses it
 * from text. The setters look the element up again on each call and do nothing when the body is
 * empty.
 */
#include "messaging/soap/fault.h"

#include "messaging/soap/namespaces.h"

namespace Torvex::SOAP {

namespace {

struct CodeName {
  Fault::Code code;
  const char* text;
};

// Serves both directions, get_code_text and get_code, so a code added here is both written and
// recognised.
constexpr CodeName CODE_NAMES[] = {
    {Fault::Code::CODE_VERSION_MISMATCH, "env:VersionMismatch"},
    {Fault::Code::CODE_MUST_UNDERSTAND, "env:MustUnderstand"},
    {Fault::Code::CODE_DATA_ENCODING_UNKNOWN, "env:DataEncodingUnknown"},
    {Fault::Code::CODE_SENDER, "env:Sender"},
    {Fault::Code::CODE_RECEIVER, "env:Receiver"},
};

}  // namespace

Fault::Fault(Code code, const std::string& reason) : Message(ENVELOPE_12) {
  XML::Element* fault = add_body(std::make_unique<XML::Element>("env:Fault"));
  fault->add("env:Code")->add("env:Value", get_code_text(code));
  XML::Element* reasons = fault->add("env:Reason");
  reasons->set_attr("xmlns:xml", XML_NAMESPACE);
  reasons->add("env:Text", reason)->set_attr("xml:lang", "en");
}

Fault::Fault(const std::string& text, Parser& parser) : Message(text, parser) {}

std::string Fault::get_code_text(Code code) {
  for (const CodeName& entry : CODE_NAMES)
    if (entry.code == code) return entry.text;
  return "UNKNOWN!";
}

std::string Fault::get_code_name() {
  return get_body("env:Fault").get_child("env:Code").get_child("env:Value").content;
}

// The text must equal a table entry exactly, env: prefix included; anything else, empty text too,
// gives CODE_UNKNOWN.
Fault::Code Fault::get_code() {
  const std::string name = get_code_name();
  for (const CodeName& entry : CODE_NAMES)
    if (name == entry.text) return entry.code;
  return Code::CODE_UNKNOWN;
}

// The language must match exactly, so "en" does not find a text marked "en-US". The first match
// wins, and no match gives an empty string.
std::string Fault::get_reason(const std::string& lang) {
  for (XML::Element* text : get_body("env:Fault").get_child("env:Reason").get_children("env:Text"))
    if (text->has_attr("xml:lang") && text->get_attr("xml:lang") == lang) return text->content;
  return "";
}

// A missing body comes back as the shared XML::Element::none, which must not be edited; turning it
// into null lets the setters test for it.
XML::Element* Fault::get_fault_element() {
  XML::Element& fault = get_body();
  return &fault == &XML::Element::none ? nullptr : &fault;
}

void Fault::add_reason(const std::string& text, const std::string& lang) {
  XML::Element* fault = get_fault_element();
  if (!fault) return;
  fault->make_child("env:Reason")->add("env:Text", text)->set_attr("xml:lang", lang);
}

void Fault::set_subcode(const std::string& value) {
  XML::Element* fault = get_fault_element();
  if (!fault) return;
  fault->make_child("env:Code")->make_child("env:Subcode")->add("env:Value", value);
}

void Fault::set_node(const std::string& uri) {
  if (XML::Element* fault = get_fault_element()) fault->add("env:Node", uri);
}

void Fault::set_role(const std::string& uri) {
  if (XML::Element* fault = get_fault_element()) fault->add("env:Role", uri);
}

// Ownership passes to the tree only when there is a fault element; otherwise the unique_ptr
// deletes the detail on return.
void Fault::add_detail(std::unique_ptr<XML::Element> element) {
  if (XML::Element* fault = get_fault_element()) fault->make_child("env:Detail")->add(element.release());
}

}  // namespace Torvex::SOAP
