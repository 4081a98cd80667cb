#pragma once

#include <istream>
#include <list>
#include <memory>
#include <ostream>
#include <string>

#include "foundation/xml/element.h"
#include "messaging/soap/header_block.h"
#include "messaging/soap/parser.h"

namespace Torvex::SOAP {

// One SOAP envelope held as an element tree. Whatever prefix and envelope
// version a sender used, a parsed envelope's own elements are named
// "env:Envelope", "env:Header" and "env:Body".
//
// A message whose text did not parse as an envelope is invalid (doc null):
// its lookups give XML::Element::none, empty lists or false, it prints as
// "INVALID SOAP!", and its add operations change nothing.
//
// "Body elements" and "header blocks" below are the named children of
// "env:Body" and "env:Header"; text between them is skipped.
//
// Threads: no lock; one thread at a time per message.
class Message {
public:
  // Parse a received message; parse errors go to the parser's error stream.
  Message(std::istream& in, Parser& parser);
  Message(const std::string& text, Parser& parser);
  // A new empty envelope in the envelope namespace ns (1.1 or 1.2).
  explicit Message(const std::string& ns);
  virtual ~Message() = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  // Whether the parser's root is an envelope with a body; says why not on
  // the parser's error stream.
  static bool verify(Parser& parser);

  bool is_valid() const { return doc != nullptr; }
  // Takes other's document; other is invalid afterwards.
  void take(Message& other);
  // XML declaration line and the envelope, or "INVALID SOAP!\n".
  void write(std::ostream& s) const;
  std::string to_string() const;
  // Sets (or replaces) an attribute of the envelope element, such as
  // "xmlns:p" with its URI.
  void add_namespace(const std::string& attribute, const std::string& value);
  void add_wsdl_namespaces();

  // The first body element, or XML::Element::none.
  XML::Element& get_body();
  XML::Element& get_body(const std::string& name);
  std::list<XML::Element*> get_bodies();
  // Appends to "env:Body" (made when missing). Null, with element freed,
  // when the message is invalid.
  XML::Element* add_body(std::unique_ptr<XML::Element> element);
  // A new element name carrying xmlns:prefix = ns; also marks "env:Body"
  // with the SOAP 1.1 encoding style.
  XML::Element* add_body(const std::string& name, const std::string& prefix, const std::string& ns);
  // Replaces each element with an "href" to an "id" in the same body by a
  // copy of the referenced element under the referring element's name.
  // References that would copy without end are left as they are.
  void flatten_multirefs();

  bool get_header(const std::string& name, HeaderBlock& block);
  std::list<HeaderBlock> get_headers();
  // Appends to "env:Header" (made when missing); null, with element freed,
  // when the message is invalid.
  XML::Element* add_header(std::unique_ptr<XML::Element> element);
  // An empty role writes no "env:role"; false flags write no attribute.
  XML::Element* add_header(const std::string& name, const std::string& role, bool must_understand, bool relay);
  // ROLE_ULTIMATE_RECEIVER writes no "env:role"; ROLE_OTHER adds nothing
  // and gives null.
  XML::Element* add_header(const std::string& name, HeaderBlock::Role role, bool must_understand, bool relay);

  // The envelope; null when the message is invalid.
  std::unique_ptr<XML::Element> doc;

protected:
  // "env:Body" or "env:Header" of the envelope, made when missing; null when
  // invalid.
  XML::Element* make_part(const std::string& name);
  // The named child of the envelope, or XML::Element::none.
  XML::Element& get_part(const std::string& name);

private:
  void parse(const std::string& text, Parser& parser);
};

std::ostream& operator<<(std::ostream& s, const Message& message);

}  // namespace Torvex::SOAP
