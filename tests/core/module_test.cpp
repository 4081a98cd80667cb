/*
 * Checks where a Module takes its id from and that its configuration is its own copy. The element
 * name serves as id only when the attribute is absent; an empty attribute gives an empty id.
 */
#include "core/module.h"

#include <gtest/gtest.h>

namespace Halvern::Streamer {
namespace {

TEST(Module, IdFromAttributeOrName) {
  struct Case {
    const char* what;
    bool has_id;
    const char* id_attr;
    const char* expected;
  } cases[] = {
      {"no id attribute", false, "", "udp"},
      {"empty id attribute", true, "", ""},
      {"id attribute", true, "out1", "out1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Torvex::XML::Element element("udp");
    if (c.has_id) element.set_attr("id", c.id_attr);
    Module module(element);
    EXPECT_EQ(module.id, c.expected);
  }
}

TEST(Module, KeepsItsOwnDeepCopy) {
  Torvex::XML::Element element("capacity");
  element.set_attr("streams", "2");
  element.add("packet")->set_attr("size", "188");
  Module module(element);
  // Both edits come after construction: a copy that shared its children would pass the first check
  // but fail the second.
  element.set_attr("streams", "9");
  element.get_child("packet").set_attr("size", "1");
  EXPECT_EQ(module.config_accessor.get_value_int("@streams", 0), 2);
  EXPECT_EQ(module.config_accessor.get_value_int("packet/@size", 0), 188);
}

}  // namespace
}  // namespace Halvern::Streamer
