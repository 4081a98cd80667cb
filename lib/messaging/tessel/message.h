#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/xml/element.h"
#include "messaging/soap/message.h"

namespace Torvex::Tessel {

// The bus's own namespace; every participant of the bus uses the same one.
inline constexpr const char* NAMESPACE = "urn:torvex:tessel";

// One bus message: a SOAP 1.2 envelope whose header holds the routing block
//   <x:routing env:mustUnderstand="true" env:relay="true" env:role="...next"
//              x:id="<32 hex digits>" x:ref="<answered id>" x:rsvp="true"
//              x:subject="a.b.c"/>
// (x:ref and x:rsvp only when set) and whose body holds one document.
//
// A received message keeps its text and is parsed on first use, with the bus
// namespace fixed to "x" and the envelope's to "env", so senders may use any
// prefixes and either envelope version. Text that is no envelope is logged
// once; its readers then give "", false and XML::Element::none.
//
// Threads: no lock; the lazy parse and cached text are unguarded, so one
// thread at a time per message. Building one may run on any thread.
class Message {
public:
  // An empty message (as a response to be filled by set_text).
  Message() = default;
  // A received message; nothing is parsed yet.
  explicit Message(const std::string& text);
  // A new message with a fresh id; the message owns body.
  Message(const std::string& subject, std::unique_ptr<XML::Element> body, bool rsvp, const std::string& ref);
  // Wraps soap (taken over): adds the bus namespace and the routing block,
  // leaves its body as it is.
  Message(const std::string& subject, std::unique_ptr<SOAP::Message> soap, bool rsvp, const std::string& ref);
  // With a copy of body, made by printing and parsing it again.
  Message(const std::string& subject, const XML::Element& body, bool rsvp, const std::string& ref);
  // With the document element parsed from body_text.
  Message(const std::string& subject, const std::string& body_text, bool rsvp, const std::string& ref);
  virtual ~Message() = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  // The text to send: the received text, else generated from the SOAP
  // message (and kept).
  const std::string& get_text();
  // The same without keeping it; "" when there is neither.
  std::string get_text() const;
  // Replaces the text with a received one; any parsed form is dropped.
  void set_text(const std::string& new_text);

  // The parsed message, parsing the text on first use; never null.
  SOAP::Message* get_soap();
  // get_soap, and the next get_text regenerates the text from it.
  SOAP::Message* modify_soap();
  // Names of the namespace uri are read with prefix, whatever prefix the
  // sender bound it to (as "x" for the bus's own). For a received message;
  // one already parsed is parsed again.
  void fix_namespace(const std::string& uri, const std::string& prefix);

  XML::Element& get_routing();
  std::string get_id();
  std::string get_subject();
  std::string get_ref();
  bool get_rsvp();
  XML::Element& get_body();
  XML::Element& get_body(const std::string& name);

protected:
  std::unique_ptr<SOAP::Message> soap;                     // null until built or parsed
  std::string text;                                        // "" until received or generated
  std::vector<std::pair<std::string, std::string>> fixed;  // uri, prefix

  // soap becomes a new SOAP 1.2 envelope carrying the bus namespace and the
  // routing block.
  void build(const std::string& subject, bool rsvp, const std::string& ref);
  void add_routing(const std::string& subject, bool rsvp, const std::string& ref);
};

std::ostream& operator<<(std::ostream& s, const Message& message);

}  // namespace Torvex::Tessel
