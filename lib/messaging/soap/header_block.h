#pragma once

#include "foundation/xml/element.h"

namespace Torvex::SOAP {

// One child of a message's "env:Header", as read by Message::get_header.
struct HeaderBlock {
  enum class Role { ROLE_NONE = 0, ROLE_NEXT = 1, ROLE_ULTIMATE_RECEIVER = 2, ROLE_OTHER = 3 };

  XML::Element* content = nullptr;  // the header element; stays in (and owned by) the message
  Role role = Role::ROLE_ULTIMATE_RECEIVER;
  bool must_understand = false;
  bool relay = false;
};

}  // namespace Torvex::SOAP
