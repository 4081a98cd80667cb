/*
 * Tests a list of named values kept in name order: adding and replacing, lookup with a default,
 * printing with a chosen indent and separator, and filling $name references in a text.
 */
#include "foundation/misc/property_list.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using Torvex::Misc::PropertyList;

TEST(PropertyList, AddReplacesAndKeepsNameOrder) {
  PropertyList list;
  list.add("port", "80");
  list.add("Host", "h1");
  list.add_int("port", 554);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list.get("port"), "554");
  EXPECT_EQ(list.find("host"), nullptr);  // names are case-sensitive
  EXPECT_EQ(list.get("missing", "none"), "none");

  std::ostringstream out;
  out << list;
  EXPECT_EQ(out.str(), "    Host = h1\n    port = 554\n");

  std::ostringstream custom;
  list.dump(custom, "> ", ": ");
  EXPECT_EQ(custom.str(), "> Host: h1\n> port: 554\n");

  std::ostringstream none;
  none << PropertyList();
  EXPECT_EQ(none.str(), "");
}

TEST(PropertyList, Interpolate) {
  PropertyList list;
  list.add("port", "554");
  list.add("host", "h1");
  list.add("a", "1");
  list.add("b", "2");
  list.add("x", "1");
  list.add("with_under", "u");
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"rtsp://$host:$port/x", "rtsp://h1:554/x"},
      {"$port;0", "5540"},
      {"$x;yz", "1yz"},
      {"$nope and $host", "$nope and h1"},
      {"cost: 5$", "cost: 5$"},
      {"a$", "a$"},
      {"$$host", "$host"},
      {"$;", ";"},
      {"$x;", "1"},
      {"$zz;", "$zz;"},
      {"$a$b", "12"},
      {"$a$zz$b", "1$zz2"},
      {"$a$", "1$"},
      {"$-", "$-"},
      {"$with_under.", "u."},
      {"$host", "h1"},
  };
  // A semicolon straight after a known name ends it and is dropped, so $x;yz gives 1yz where $xyz
  // would be another name. An unknown name stays as written, semicolon included. $$ gives one
  // plain dollar, and the word after it is not looked up.
  for (const auto& c : cases) EXPECT_EQ(list.interpolate(c.text), c.expected) << c.text;
}

}  // namespace
