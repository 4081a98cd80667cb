/*
 * Pins down Element: how a tree is written out as text, searched, edited and copied, and how
 * attributes are turned into numbers and back. The writer, attribute and parsing tests build their
 * own elements, while the XMLElementTree tests start from the small tree made in SetUp and follow
 * it through raw pointers. A lookup that fails is expected to return the shared object
 * Element::none instead of a null pointer, so many checks compare addresses rather than contents.
 */
#include "foundation/xml/element.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

namespace Torvex::XML {
namespace {

// Compares addresses, since none is one shared object; an ordinary element with the same name or
// content must not count as a failed lookup.
bool is_none(const Element& e) { return &e == &Element::none; }

TEST(XMLElementWriter, ExactOutput) {
  Element a("a");
  a.set_attr("x", "1");
  a.add("b", "t<u");
  a.add("c");
  // Children go on their own lines, two spaces deeper than the parent, while a leaf's content
  // stays between its tags. An element with neither content nor children is written in the short
  // form.
  EXPECT_EQ(a.to_string(), "<a x=\"1\">\n  <b>t&lt;u</b>\n  <c/>\n</a>\n");
  EXPECT_EQ(a.to_string(true), "<?xml version=\"1.0\"?>\n" + a.to_string());
  std::ostringstream os;
  os << a;
  EXPECT_EQ(os.str(), a.to_string(false));
  EXPECT_EQ(a.start_to_string(), "<a x=\"1\">");
  EXPECT_EQ(a.end_to_string(), "</a>");
}

TEST(XMLElementWriter, Cases) {
  const struct {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; each one fills the
    // fresh element it is handed.
    void (*build)(Element&);
    std::string out;
  } cases[] = {
      {"empty", [](Element&) {}, "<x/>\n"},
      {"attrs sorted",
       [](Element& e) {
         e.set_attr("b", "2");
         e.set_attr("a", "1");
       },
       "<x a=\"1\" b=\"2\"/>\n"},
      {"double quote only", [](Element& e) { e.set_attr("v", "say \"hi\""); }, "<x v='say \"hi\"'/>\n"},
      {"both quotes", [](Element& e) { e.set_attr("v", "it's \"so\""); }, "<x v=\"it's &quot;so&quot;\"/>\n"},
      {"escaped value", [](Element& e) { e.set_attr("v", "a&b<c>"); }, "<x v=\"a&amp;b&lt;c&gt;\"/>\n"},
      {"empty value", [](Element& e) { e.set_attr("v", ""); }, "<x v=\"\"/>\n"},
      {"content", [](Element& e) { e.content = "it's \"1\" & 2"; }, "<x>it's \"1\" &amp; 2</x>\n"},
      {"children hide content",
       [](Element& e) {
         // Content set on an element is not written once the element has a child, so "lost" must
         // be missing from the output.
         e.content = "lost";
         e.add("y");
       },
       "<x>\n  <y/>\n</x>\n"},
      {"text node untrimmed",
       [](Element& e) {
         // An empty name makes a text node, written without tags. Its own spaces are kept and come
         // after the indentation, so two of each put four spaces before the a.
         e.add("", "  a<b  ");
         e.add("y")->add("z", "1");
       },
       "<x>\n    a&lt;b  \n  <y>\n    <z>1</z>\n  </y>\n</x>\n"},
      {"high bytes and controls", [](Element& e) { e.content = "\xe9\x01'"; }, "<x>\xe9\x01'</x>\n"},
  };
  // The rows fix how the quote around a value is chosen. A value holding only double quotes is
  // wrapped in single quotes and left unescaped; one holding both kinds is wrapped in double
  // quotes, with the inner double quotes turned into &quot;. Quotes in content are left as they
  // are.
  for (const auto& c : cases) {
    Element x("x");
    c.build(x);
    EXPECT_EQ(x.to_string(), c.out) << c.what;
  }
  // The true argument adds escaping of double quotes; the apostrophe is left alone even then.
  EXPECT_EQ(Element::escape("\"&'", true), "&quot;&amp;'");
}

// GoogleTest builds a new fixture for each test, so a test may rename, detach or delete nodes
// without disturbing the others. The three pointers only refer into the tree under top.
class XMLElementTree : public ::testing::Test {
protected:
  // top > list > (item "1", item "2" > (sub), other) + text
  void SetUp() override {
    list = top.add("list");
    first = list->add("item", "1");
    second = list->add("item", "2");
    second->add("sub");
    list->add("other");
    list->add("", "text");
  }
  Element top{"top"};
  Element* list = nullptr;
  Element* first = nullptr;
  Element* second = nullptr;
};

TEST_F(XMLElementTree, LookupsFailToNone) {
  EXPECT_EQ(&list->get_child("item"), first);
  EXPECT_EQ(&list->get_child("item", 1), second);
  EXPECT_EQ(&list->get_child(1), second);
  EXPECT_EQ(list->get_child(3).content, "text");
  // The list has two items and four children, so "item" 2 and plain index 4 are each one past the
  // end. A negative index also fails; it does not count back from the end.
  for (Element* e : {&list->get_child("nope"), &list->get_child("item", 2), &list->get_child("item", -1),
                     &list->get_child(4), &top.get_descendant("nope")}) {
    EXPECT_TRUE(is_none(*e));
    EXPECT_EQ(e->name, "!NONE!");
  }
  EXPECT_EQ(list->get_children("item"), (std::list<Element*>{first, second}));
  EXPECT_TRUE(list->get_children("nope").empty());
  EXPECT_EQ(&top.get_descendant("sub"), &second->get_child("sub"));
  // The search starts below the element it is called on, so top does not find itself.
  EXPECT_TRUE(is_none(top.get_descendant("top")));
  const Element& frozen = *list;
  EXPECT_EQ(&frozen.get_child("item", 1), second);
  EXPECT_TRUE(is_none(frozen.get_child(9)));
  // make_child returns the first existing match and appends a new child only when there is none.
  EXPECT_EQ(list->make_child("item"), first);
  Element* made = list->make_child("new");
  EXPECT_EQ(made->parent, list);
  EXPECT_EQ(list->children.back(), made);
}

TEST_F(XMLElementTree, DescendantsWithPrune) {
  EXPECT_EQ(top.get_descendants("item"), (std::list<Element*>{first, second}));
  EXPECT_EQ(top.get_descendants("sub").size(), 1u);
  // The only sub lies inside the second item, so not entering items leaves nothing to find.
  EXPECT_TRUE(top.get_descendants("sub", "item").empty());
  // A pruned element is still listed when it matches, just not entered.
  EXPECT_EQ(top.get_descendants("item", "item"), (std::list<Element*>{first, second}));
  EXPECT_TRUE(top.get_descendants("item", "list").empty());
}

TEST_F(XMLElementTree, ContentAndPaths) {
  // get_content takes the text node but not the text of the items, whereas get_deep_content walks
  // the whole subtree in document order. Each piece is followed by a line feed, and empty elements
  // add nothing.
  EXPECT_EQ(list->get_content(), "text\n");
  EXPECT_EQ(list->get_deep_content(), "1\n2\ntext\n");
  // Paths leave out the root and add an index only where siblings share a name. That index counts
  // from 1, so item[2] is the element get_child("item", 1) returns.
  EXPECT_EQ(second->get_path(), "/list/item[2]");
  EXPECT_EQ(first->get_path(), "/list/item[1]");
  EXPECT_EQ(second->get_child("sub").get_path(), "/list/item[2]/sub");
  EXPECT_EQ(list->get_path(), "/list");
  EXPECT_EQ(top.get_path(), "");
}

TEST_F(XMLElementTree, DetachReplaceRemove) {
  second->detach();
  EXPECT_EQ(second->parent, nullptr);
  EXPECT_EQ(list->get_children("item").size(), 1u);
  // A detached element belongs to the caller, so it has to be deleted here.
  delete second;
  EXPECT_EQ(list->children.size(), 3u);

  auto replacement = std::make_unique<Element>("fresh");
  Element* fresh = replacement.get();
  // The result owns the displaced element, which is why first can still be inspected below.
  const std::unique_ptr<Element> replaced = first->replace_with(std::move(replacement));
  EXPECT_EQ(replaced.get(), first);
  EXPECT_EQ(list->children.front(), fresh);
  EXPECT_EQ(fresh->parent, list);
  EXPECT_EQ(first->parent, nullptr);

  Element loose("loose");
  auto other = std::make_unique<Element>("other");
  Element* other_was = other.get();
  const std::unique_ptr<Element> left = loose.replace_with(std::move(other));  // no parent: nothing happens
  // The refused replacement comes back to the caller, which therefore still owns it.
  EXPECT_EQ(left.get(), other_was);
  EXPECT_EQ(left->parent, nullptr);

  list->remove_children("other");
  EXPECT_TRUE(list->get_children("other").empty());
  list->clear_children();
  EXPECT_TRUE(list->children.empty());
}

TEST_F(XMLElementTree, TranslateRenamesAndDeletes) {
  // The map goes from old name to new, and an empty new name deletes the element. It covers top
  // itself as well as everything below it.
  EXPECT_TRUE(top.translate({{"item", "entry"}, {"other", ""}, {"top", "root"}}));
  EXPECT_EQ(top.name, "root");
  EXPECT_EQ(list->get_children("entry").size(), 2u);
  EXPECT_TRUE(list->get_children("other").empty());
  EXPECT_EQ(list->children.size(), 3u);  // the text node stays
  // False tells the caller that this element's own name maps to an empty one.
  EXPECT_FALSE(list->translate({{"list", ""}}));
  EXPECT_EQ(list->children.size(), 3u);  // the caller deletes, not translate
}

TEST_F(XMLElementTree, CopyAndMerge) {
  Element dest("old");
  dest.add("kept1");
  dest.add("kept2");
  dest.line = 7;
  list->set_attr("a", "1");
  list->copy_to(dest);
  EXPECT_EQ(dest.name, "list");
  EXPECT_EQ(dest.line, 7);
  EXPECT_EQ(dest.get_attr("a"), "1");
  // Two children kept plus four copied make six. The copies are appended, so they start at index
  // 2; the name is overwritten but the line number is not.
  ASSERT_EQ(dest.children.size(), 6u);
  EXPECT_EQ(dest.children.front()->name, "kept1");
  EXPECT_EQ(dest.get_child(2).content, "1");
  // The copy is deep: nested elements are new objects whose parent pointers lead to the copies,
  // not back into the source tree.
  EXPECT_NE(&dest.get_child("item", 1).get_child("sub"), &second->get_child("sub"));
  EXPECT_EQ(dest.get_child("item", 1).get_child("sub").parent, &dest.get_child("item", 1));

  Element source("whatever");
  source.set_attr("a", "2");
  source.set_attr("b", "3");
  source.add("m");
  // Merging keeps the target's name, overwrites attributes of the same name, appends the children
  // and leaves the source unchanged.
  list->merge(source);
  EXPECT_EQ(list->name, "list");
  EXPECT_EQ(list->get_attr("a"), "2");
  EXPECT_EQ(list->get_attr("b"), "3");
  EXPECT_EQ(list->children.back()->name, "m");
  EXPECT_EQ(source.children.size(), 1u);

  const auto before = list->children.size();
  // Here the list being read is also the one being appended to, so the merge must stop after the
  // original children: 5 become 10.
  list->merge(*list);
  EXPECT_EQ(list->children.size(), 2 * before);
}

TEST(XMLElementAttrs, TypedGetters) {
  Element e("e");
  const struct {
    std::string value;
    bool b;
    int i;
    uint64_t i64, hex;
    int hex32;
    double real;
  } cases[] = {
      // defaults: b true, i 99, i64 99, hex 99, hex32 99, real 9.5
      {"yes", true, 0, 0, 0, 99, 0.0},
      {"True", true, 0, 0, 0, 99, 0.0},
      {"1", true, 1, 1, 1, 1, 1.0},
      {"no", false, 0, 0, 0, 99, 0.0},
      {"0", false, 0, 0, 0, 0, 0.0},
      {"false", false, 0, 0, 0xfa, 0xfa, 0.0},
      {"", false, 0, 0, 0, 99, 0.0},
      {"12abc", true, 12, 12, 0x12abc, 0x12abc, 12.0},
      {" -7", false, -7, uint64_t(-7), uint64_t(-7), -7, -7.0},
      {"ff", false, 0, 0, 255, 255, 0.0},
      {"zz", false, 0, 0, 0, 99, 0.0},
      {"0x1f", false, 0, 0, 0x1f, 0x1f, 31.0},
      {"ffffffff", false, 0, 0, 0xffffffff, 99, 0.0},
      {"2.5e1", false, 2, 2, 0x2, 0x2, 25.0},
  };
  // A default stands for a missing attribute, not for bad text: "zz" reads as int 0. The exception
  // is get_attr_hex32, which also falls back when no digits are found or the value does not fit,
  // as with "ffffffff". Parsing stops at the first unusable character, so "false" gives hex 0xfa
  // and "2.5e1" gives int 2 but real 25.
  for (const auto& c : cases) {
    e.set_attr("v", c.value);
    EXPECT_EQ(e.get_attr_bool("v", true), c.b) << "[" << c.value << "]";
    EXPECT_EQ(e.get_attr_int("v", 99), c.i) << "[" << c.value << "]";
    EXPECT_EQ(e.get_attr_int64("v", 99), c.i64) << "[" << c.value << "]";
    EXPECT_EQ(e.get_attr_hex("v", 99), c.hex) << "[" << c.value << "]";
    EXPECT_EQ(e.get_attr_hex32("v", 99), c.hex32) << "[" << c.value << "]";
    EXPECT_DOUBLE_EQ(e.get_attr_real("v", 9.5), c.real) << "[" << c.value << "]";
    EXPECT_EQ(e.get_attr("v", "d"), c.value);
  }
  e.remove_attr("v");
  EXPECT_FALSE(e.has_attr("v"));
  EXPECT_TRUE(e.get_attr_bool("v", true));
  EXPECT_EQ(e.get_attr_int("v", 99), 99);
  EXPECT_EQ(e.get_attr_int64("v", 99), 99u);
  EXPECT_EQ(e.get_attr_hex("v", 99), 99u);
  EXPECT_EQ(e.get_attr_hex32("v", 99), 99);
  EXPECT_DOUBLE_EQ(e.get_attr_real("v", 9.5), 9.5);
  EXPECT_EQ(e.get_attr("v", "d"), "d");
}

TEST(XMLElementAttrs, TypedSetters) {
  Element e("e");
  e.set_attr_bool("b", false);
  e.set_attr_int("i", -3);
  e.set_attr_int64("l", UINT64_MAX);
  e.set_attr_hex("h", 0xABC);
  e.set_attr_hex32("h32", -1);
  e.set_attr_real("r1", 0.5);
  e.set_attr_real("r2", 0.0000001);
  // Reals keep six significant digits, so 1234567 comes out as 1.23457e+06.
  e.set_attr_real("r3", 1234567);
  EXPECT_EQ(e.to_string(),
            "<e b=\"false\" h=\"abc\" h32=\"ffffffff\" i=\"-3\" l=\"18446744073709551615\" r1=\"0.5\" "
            "r2=\"1e-07\" r3=\"1.23457e+06\"/>\n");
}

TEST(XMLElementParsed, AddAndMerge) {
  std::ostringstream serr;
  Element same("same");
  same.set_attr("b", "1");
  EXPECT_TRUE(same.merge_parsed("<same b=\"2\"><c/></same>", serr));
  EXPECT_EQ(same.get_attr("b"), "2");
  EXPECT_EQ(same.children.size(), 1u);
  EXPECT_EQ(same.children.front()->name, "c");

  // The parsed root must have the same name as the target. On a mismatch, as on a parse failure,
  // nothing is merged, which the output check below confirms.
  EXPECT_FALSE(same.merge_parsed("<other b=\"3\"><d/></other>", serr));
  EXPECT_EQ(serr.str(), "Wrong root name in merged XML: expecting same but got other\n");
  EXPECT_FALSE(same.merge_parsed("<same b='4'>", serr));
  EXPECT_EQ(same.to_string(), "<same b=\"2\">\n  <c/>\n</same>\n");

  Element& added = same.add_parsed("<n>1</n>", serr, 1);
  EXPECT_EQ(added.parent, &same);
  EXPECT_EQ(added.content, "1");
  // Neither input yields a root element, so none is returned and no child is added.
  EXPECT_TRUE(is_none(same.add_parsed("", serr)));
  EXPECT_TRUE(is_none(same.add_parsed("</x>", serr)));
  EXPECT_EQ(same.children.size(), 2u);
}

}  // namespace
}  // namespace Torvex::XML
