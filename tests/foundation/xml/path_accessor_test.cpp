/*
 * Checks how PathAccessor finds, reads and changes elements through path strings such as b[2]/x or
 * b/@level. The fixture ties the accessor to a small tree, so an edit made through a path can be
 * checked directly on the element pointers. Reads fall back to a default and failed edits return
 * false or null. Setting a value does not create elements, whereas ensure_path does, and a final
 * test runs the accessor on Element::none.
 */
#include "foundation/xml/path_accessor.h"

#include <gtest/gtest.h>

#include <list>
#include <string>

namespace Torvex::XML {
namespace {

class XMLPathAccessor : public ::testing::Test {
protected:
  // root(id) > b1(x) > x(1), b2 > x(2), c(v="")
  void SetUp() override {
    root.set_attr("id", "top");
    b1 = root.add("b");
    b1->set_attr("level", "3");
    b1->add("x", "1");
    b2 = root.add("b");
    b2->add("x", "2");
    c = root.add("c");
    c->set_attr("v", "");
  }
  Element root{"root"};
  Element* b1 = nullptr;
  Element* b2 = nullptr;
  Element* c = nullptr;
  // Must be declared after root, because members are built in order and this one is given root.
  // SetUp adds the children later, so lookups have to work on the live tree.
  PathAccessor paths{root};
};

TEST_F(XMLPathAccessor, StepsAndIndexes) {
  using L = std::list<Element*>;
  // Indexes count from 1. An index that is zero, negative, empty, not a number or unclosed is
  // ignored, as if none were given. A last step without an index returns all matches, but a step
  // followed by a slash takes only the first, so "b/x" finds the x in b1 and not the one in b2.
  // Names are case-sensitive.
  const struct {
    std::string path;
    L found;
  } cases[] = {
      {"", {&root}},
      {"/", {&root}},
      {"b", {b1, b2}},
      {"/b", {b1, b2}},
      {"b[2]", {b2}},
      {"b[3]", {}},
      {"b[0]", {b1, b2}},
      {"b[]", {b1, b2}},
      {"b[-1]", {b1, b2}},
      {"b[x]", {b1, b2}},
      {"b[ 2]", {b2}},
      {"b[2", {b1, b2}},
      {"b/", {b1}},
      {"b[2]/", {b2}},
      {"b[2]junk/x", {&b2->get_child("x")}},
      {"b/x", {&b1->get_child("x")}},
      {"b[2]/x", {&b2->get_child("x")}},
      {"b//x", {&b1->get_child("x")}},
      {"B", {}},
      {"nope/x", {}},
      {"b[3]/x", {}},
  };
  for (const auto& tc : cases) EXPECT_EQ(paths.get_elements(tc.path), tc.found) << tc.path;
  EXPECT_EQ(paths.get_element("b"), b1);
  EXPECT_EQ(paths.get_element("nope"), nullptr);
  EXPECT_TRUE(PathAccessor(Element::none).get_elements("").empty());
}

// get_value uses the default only when the target is absent: c/@v exists and gives an empty
// string, while b[2] has no level and gives "dflt".
TEST_F(XMLPathAccessor, ValuesAndDefaults) {
  const struct {
    std::string path, value;
  } cases[] = {
      {"b/@level", "3"},
      {"b@level", "3"},
      {"@id", "top"},
      {"b[2]/@level", "dflt"},
      {"c/@v", ""},
      {"b/x", "1"},
      {"b[2]/x", "2"},
      {"c", ""},
      {"nope", "dflt"},
      {"nope/@v", "dflt"},
      {"b", ""} /* present but empty: not the default */,
  };
  b1->content = "";
  for (const auto& tc : cases) EXPECT_EQ(paths.get_value(tc.path, "dflt"), tc.value) << tc.path;
  b1->add("", "t1");
  b1->add("", "t2");
  // Text nodes are joined in order, each followed by a line feed.
  EXPECT_EQ(paths.get_value("b"), "t1\nt2\n");
}

TEST_F(XMLPathAccessor, TypedGetterMatrix) {
  // Each text is read by every getter; "-" marks a missing value.
  const struct {
    std::string text;
    bool b;
    int i;
    unsigned hex;
    uint64_t i64, hex64;
    double real;
  } cases[] = {
      // defaults: b true, i 7, hex 7, i64 7, hex64 7, real 7.5
      {"-", true, 7, 7, 7, 7, 7.5},       {"", true, 7, 7, 7, 7, 7.5},
      {"Yes", true, 0, 7, 0, 0, 0.0},     {"true", true, 0, 7, 0, 0, 0.0},
      {"y", true, 0, 7, 0, 0, 0.0},       {"1", false, 1, 1, 1, 1, 1.0},
      {"no", false, 0, 7, 0, 0, 0.0},     {"On", false, 0, 7, 0, 0, 0.0},
      {"zz", false, 0, 7, 0, 0, 0.0},     {"12abc", false, 12, 0x12abc, 12, 0x12abc, 12.0},
      {"ff", false, 0, 255, 0, 255, 0.0}, {"1.5", false, 1, 1, 1, 1, 1.5},
  };
  // Unlike get_value, the typed getters treat an empty value as missing. Text without hex digits
  // gives the default from get_value_hex but 0 from get_value_hex64. "1" is false for
  // get_value_bool, although get_attr_bool on Element reads it as true.
  for (const auto& tc : cases) {
    if (tc.text == "-")
      c->remove_attr("v");
    else
      c->set_attr("v", tc.text);
    EXPECT_EQ(paths.get_value_bool("c/@v", true), tc.b) << "[" << tc.text << "]";
    EXPECT_EQ(paths.get_value_int("c/@v", 7), tc.i) << "[" << tc.text << "]";
    EXPECT_EQ(paths.get_value_hex("c/@v", 7), tc.hex) << "[" << tc.text << "]";
    EXPECT_EQ(paths.get_value_int64("c/@v", 7), tc.i64) << "[" << tc.text << "]";
    EXPECT_EQ(paths.get_value_hex64("c/@v", 7), tc.hex64) << "[" << tc.text << "]";
    EXPECT_DOUBLE_EQ(paths.get_value_real("c/@v", 7.5), tc.real) << "[" << tc.text << "]";
  }
  // An element with empty content also gives the default.
  EXPECT_EQ(paths.get_value_int("c", 7), 7);
  EXPECT_EQ(paths.get_value_int("missing/x", 7), 7);
}

TEST_F(XMLPathAccessor, SettersNeverCreate) {
  EXPECT_FALSE(paths.set_value("a/@x", "1"));
  EXPECT_FALSE(paths.set_value("a", "1"));
  // Still the three children from SetUp: the failed calls must not leave a new a behind.
  EXPECT_EQ(root.children.size(), 3u);
  EXPECT_TRUE(paths.set_value("b[2]/@n", "v"));
  EXPECT_EQ(b2->get_attr("n"), "v");
  EXPECT_TRUE(paths.set_value("c", "text"));
  EXPECT_EQ(c->content, "text");

  EXPECT_TRUE(paths.set_value_bool("@t", true));
  EXPECT_TRUE(paths.set_value_bool("@f", false));
  EXPECT_TRUE(paths.set_value_int("@i", -4));
  // Written as 32 unsigned bits, so -1 becomes ffffffff.
  EXPECT_TRUE(paths.set_value_hex("@h", -1));
  EXPECT_TRUE(paths.set_value_int64("@l", UINT64_MAX));
  EXPECT_TRUE(paths.set_value_hex64("@h64", 0xABCDEF0123ull));
  EXPECT_TRUE(paths.set_value_real("@r", 0.1));
  EXPECT_TRUE(paths.set_value_real("@r2", 1234567));
  EXPECT_EQ(root.start_to_string(),
            "<root f=\"no\" h=\"ffffffff\" h64=\"abcdef0123\" i=\"-4\" id=\"top\" "
            "l=\"18446744073709551615\" r=\"0.1\" r2=\"1.23457e+06\" t=\"yes\">");
  EXPECT_FALSE(paths.set_value_int("nope/@i", 1));
}

TEST_F(XMLPathAccessor, TreeEdits) {
  Element* made = paths.ensure_path("a/b");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->name, "b");
  EXPECT_EQ(made->parent->name, "a");
  EXPECT_EQ(made->parent->parent, &root);
  // Asking again returns the element made before instead of adding a second one.
  EXPECT_EQ(paths.ensure_path("a/b"), made);
  EXPECT_EQ(paths.ensure_path("/b"), b1);
  EXPECT_EQ(paths.ensure_path("b[2]/y[3]")->name, "y[3]");  // taken literally

  EXPECT_EQ(paths.add_element("nope", "z"), nullptr);
  EXPECT_EQ(paths.add_element("b[2]", "z")->parent, b2);
  auto* loose = new Element("loose");
  // A refused element stays with the caller, which is why the same pointer can be offered again
  // below; once accepted, it belongs to the tree.
  EXPECT_FALSE(paths.add_element("nope", loose));
  EXPECT_EQ(loose->parent, nullptr);
  EXPECT_TRUE(paths.add_element("c", loose));
  EXPECT_EQ(loose->parent, c);

  auto* fresh = new Element("fresh");
  EXPECT_FALSE(paths.replace_element("", fresh));  // never the root
  EXPECT_FALSE(paths.replace_element("nope", fresh));
  // The new element takes the place of b1 at the front, leaving b2 as the only b for the delete
  // below.
  EXPECT_TRUE(paths.replace_element("b[1]", fresh));
  EXPECT_EQ(root.children.front(), fresh);
  EXPECT_EQ(fresh->parent, &root);

  EXPECT_FALSE(paths.delete_elements(""));
  EXPECT_FALSE(paths.delete_elements("nope"));
  EXPECT_TRUE(paths.delete_elements("b"));
  EXPECT_TRUE(root.get_children("b").empty());
  EXPECT_EQ(root.children.size(), 3u);  // fresh, c, a
}

TEST(XMLPathAccessorOnNone, FindsNothingAndChangesNothing) {
  // none is shared by all failed lookups, so a value or child written to it would show up in
  // unrelated code; the last two checks guard against that.
  PathAccessor paths(Element::none);
  EXPECT_EQ(paths.get_value_int("a/@b", 5), 5);
  EXPECT_FALSE(paths.set_value("", "x"));
  EXPECT_EQ(paths.ensure_path("a"), nullptr);
  EXPECT_EQ(paths.add_element("", "a"), nullptr);
  EXPECT_TRUE(Element::none.children.empty());
  EXPECT_TRUE(Element::none.content.empty());
}

}  // namespace
}  // namespace Torvex::XML
