#pragma once

#include <memory>
#include <string>

#include "messaging/soap/message.h"

namespace Torvex::SOAP {

// A SOAP 1.2 envelope whose body holds one "env:Fault":
//   env:Fault / env:Code / env:Value          the code text
//             / env:Reason / env:Text         the reason, xml:lang "en"
// plus the optional subcode, node, role and detail.
// The readers never fail: what is missing reads as "" and CODE_UNKNOWN.
// Threads: as Message.
class Fault : public Message {
public:
  enum class Code {
    CODE_VERSION_MISMATCH = 0,
    CODE_MUST_UNDERSTAND = 1,
    CODE_DATA_ENCODING_UNKNOWN = 2,
    CODE_SENDER = 3,
    CODE_RECEIVER = 4,
    CODE_UNKNOWN = 5,
  };

  Fault(Code code, const std::string& reason);
  // A fault received as text; anything but a fault reads as CODE_UNKNOWN
  // with an empty reason.
  Fault(const std::string& text, Parser& parser);

  // "env:Sender" and so on; "UNKNOWN!" for CODE_UNKNOWN and any value
  // outside the table.
  static std::string get_code_text(Code code);

  // The text of env:Fault/env:Code/env:Value; "" when missing.
  std::string get_code_name();
  Code get_code();
  // The first env:Reason/env:Text whose xml:lang is exactly lang.
  std::string get_reason(const std::string& lang);
  void add_reason(const std::string& text, const std::string& lang);
  void set_subcode(const std::string& value);
  void set_node(const std::string& uri);
  void set_role(const std::string& uri);
  // Takes ownership; the element goes under env:Detail (made when missing).
  void add_detail(std::unique_ptr<XML::Element> element);

protected:
  // The first body element, which for a built fault is "env:Fault"; null
  // when the message is invalid or has no body element.
  XML::Element* get_fault_element();
};

}  // namespace Torvex::SOAP
