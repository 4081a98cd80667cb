/*
 * Holds a bus message in two forms, its text and its parsed SOAP envelope, and derives either from
 * the other on demand. Messages built here start as an envelope with a routing block and get text
 * when first sent; received ones start as text and are parsed at the first access. While text is
 * present it is what gets sent, so a change to the envelope must go through modify_soap.
 */
#include "messaging/tessel/message.h"

#include "foundation/log/stream.h"
#include "foundation/misc/random.h"
#include "foundation/xml/parser.h"
#include "messaging/soap/namespaces.h"
#include "messaging/soap/parser.h"

namespace Torvex::Tessel {

namespace {

// The document element of text; null when there is none, and
// well_formed false when the text did not parse.
std::unique_ptr<XML::Element> parse_body(const std::string& text, bool& well_formed) {
  // Tells three outcomes apart: an element, null with well_formed true when parsing found no root,
  // and null with well_formed false when it failed.
  Log::Error log;
  XML::Parser parser(log, XML::Parser::FLAG_OPTIMISE);
  well_formed = true;
  try {
    parser.read_from(text);
  } catch (const XML::ParseFailed&) {
    well_formed = false;
    return nullptr;
  }
  // The root is detached because the parser that built it ends with this function.
  return std::unique_ptr<XML::Element>(parser.detach_root());
}

}  // namespace

Message::Message(const std::string& received) : text(received) {}

Message::Message(const std::string& subject, std::unique_ptr<XML::Element> body, bool rsvp, const std::string& ref) {
  build(subject, rsvp, ref);
  // A null body is allowed and leaves an envelope holding only the routing block.
  if (body) soap->add_body(std::move(body));
}

Message::Message(const std::string& subject, std::unique_ptr<SOAP::Message> wrapped, bool rsvp, const std::string& ref)
    : soap(std::move(wrapped)) {
  // A null wrapped message becomes an empty SOAP 1.2 envelope, so soap is set before it is used
  // below.
  if (!soap) soap = std::make_unique<SOAP::Message>(SOAP::ENVELOPE_12);
  soap->add_namespace("xmlns:x", NAMESPACE);
  add_routing(subject, rsvp, ref);
}

Message::Message(const std::string& subject, const XML::Element& body, bool rsvp, const std::string& ref) {
  build(subject, rsvp, ref);
  // Printing and reparsing gives the message a tree of its own, leaving the caller's element in
  // the caller's hands.
  const std::string printed = body.to_string();
  bool well_formed = false;
  if (auto copy = parse_body(printed, well_formed))
    soap->add_body(std::move(copy));
  else
    Log::Error() << "Tessel Message creation: can't reparse supplied element " << printed << "\n";
}

Message::Message(const std::string& subject, const std::string& body_text, bool rsvp, const std::string& ref) {
  build(subject, rsvp, ref);
  bool well_formed = false;
  if (auto body = parse_body(body_text, well_formed))
    soap->add_body(std::move(body));
  else if (!well_formed)
    Log::Error() << "Tessel Message creation: can't parse supplied body text:\n" << body_text << "\n";
  else
    Log::Error() << "Tessel Message creation: No body XML found\n";
}

void Message::build(const std::string& subject, bool rsvp, const std::string& ref) {
  soap = std::make_unique<SOAP::Message>(SOAP::ENVELOPE_12);
  soap->add_namespace("xmlns:x", NAMESPACE);
  add_routing(subject, rsvp, ref);
}

void Message::add_routing(const std::string& subject, bool rsvp, const std::string& ref) {
  // The two true arguments are the mustUnderstand and relay marks of the block.
  XML::Element* routing = soap->add_header("x:routing", SOAP::HeaderBlock::Role::ROLE_NEXT, true, true);
  if (!routing) return;  // an invalid wrapped message
  // 16 random bytes print as 32 hex digits. The id is what a reply later quotes in x:ref, so each
  // message gets a fresh one.
  routing->set_attr("x:id", Misc::Random::shared().generate_hex(16));
  routing->set_attr("x:subject", subject);
  if (rsvp) routing->set_attr("x:rsvp", "true");
  if (!ref.empty()) routing->set_attr("x:ref", ref);
}

const std::string& Message::get_text() {
  // Once text is cached it is returned unchanged, even if the envelope has been altered through
  // get_soap since.
  if (text.empty() && soap) text = soap->to_string();
  return text;
}

std::string Message::get_text() const {
  // A const object can't cache, so a built message is printed anew on each call. Streaming a
  // message to a log uses this overload and therefore doesn't fix its text.
  if (!text.empty() || !soap) return text;
  return soap->to_string();
}

void Message::set_text(const std::string& new_text) {
  text = new_text;
  // get_soap returns an existing envelope without looking at the text, so the old one has to go or
  // readers would still see the previous message.
  soap.reset();
}

std::ostream& operator<<(std::ostream& s, const Message& message) { return s << message.get_text(); }

SOAP::Message* Message::get_soap() {
  if (soap) return soap.get();
  Log::Error log;
  SOAP::Parser parser(log);
  parser.fix_namespace(NAMESPACE, "x");
  // Prefixes take effect only during parsing, which is why fix_namespace records them and they are
  // applied here before the text is read.
  for (const auto& [uri, prefix] : fixed) parser.fix_namespace(uri, prefix);
  soap = std::make_unique<SOAP::Message>(text, parser);
  // Kept even when invalid, so that the text is never parsed twice.
  if (!soap->is_valid()) log << "Tessel:: Can't parse incoming SOAP message\n";
  return soap.get();
}

SOAP::Message* Message::modify_soap() {
  SOAP::Message* parsed = get_soap();
  // Clear only after get_soap, which may still need the text to parse. With text empty, the next
  // get_text prints the edited envelope.
  text.clear();
  return parsed;
}

void Message::fix_namespace(const std::string& uri, const std::string& prefix) {
  fixed.emplace_back(uri, prefix);
  // The envelope is dropped only when there is text to parse it from again; for a built message
  // without text it is the sole copy of the content.
  if (!text.empty()) soap.reset();
}

XML::Element& Message::get_routing() {
  SOAP::HeaderBlock block;
  // Without a routing block the shared empty element is returned, so the getters below need no
  // null check.
  return get_soap()->get_header("x:routing", block) ? *block.content : XML::Element::none;
}

std::string Message::get_id() { return get_routing().get_attr("x:id"); }

std::string Message::get_subject() { return get_routing().get_attr("x:subject"); }

std::string Message::get_ref() { return get_routing().get_attr("x:ref"); }

bool Message::get_rsvp() { return get_routing().get_attr_bool("x:rsvp"); }

XML::Element& Message::get_body() { return get_soap()->get_body(); }

XML::Element& Message::get_body(const std::string& name) { return get_soap()->get_body(name); }

}  // namespace Torvex::Tessel
