/*
 * Tests a configuration object that reads an XML document from the first usable file of a list,
 * answers queries by path, writes the document back and reports settings nobody asked for. The
 * file tests use a temporary directory, and messages go to a string stream so that their exact
 * wording can be compared. A recurring theme is what survives a failure: the earlier document
 * after a failed parse, and the old file after a failed write. Tracking tests must follow the
 * order of reading a document, starting to track, querying it and then listing what is unread.
 */
#include "foundation/xml/configuration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/file/path.h"
#include "support/temp_dir.h"

namespace Torvex::XML {
namespace {

using TestSupport::TempDir;

class XMLConfiguration : public ::testing::Test {
protected:
  // Uses EXPECT because a fatal ASSERT needs a function that returns void; on failure the text
  // read so far is returned.
  std::string slurp(const std::string& name) {
    std::string data;
    EXPECT_TRUE(File::Path(name).read_all(data)) << name;
    return data;
  }
  TempDir tmp;
  // Messages pile up here during a test, so it is emptied wherever the next comparison expects
  // only new ones.
  std::ostringstream serr;
};

TEST_F(XMLConfiguration, CandidateOrder) {
  // Only a missing file moves the search on. One that exists but does not parse ends it, even
  // though the second candidate is good.
  const struct {
    const char* what;
    bool a_present;
    std::string a_text;
    bool ok;
    std::string name, errors;
  } cases[] = {
      {"first missing, second read", false, "", true, "b", ""},
      {"first read", true, "<a/>", true, "a", ""},
      {"bad first stops the search", true, "<a>", false, "!NONE!",
       "XML Fatal Error: Input stream failed unexpectedly at line 1\nBad XML in config file\n"},
      {"no root counts as bad", true, "</a>", false, "!NONE!",
       "XML Error: End-tag found but no elements open at line 1\nBad XML in config file\n"},
  };
  tmp.write("b", "<b/>");
  // The first candidate is removed at the start of each turn so that the file of an earlier case
  // cannot leak into the next. Its failure when there is no such file does not matter.
  for (const auto& c : cases) {
    ::unlink((tmp / "a").c_str());
    if (c.a_present) tmp.write("a", c.a_text);
    serr.str("");
    Configuration config({tmp / "a", tmp / "b"}, serr);
    EXPECT_EQ(config.read(), c.ok) << c.what;
    // "!NONE!" is the name of the placeholder root that stands in when no document is held.
    EXPECT_EQ(config.get_root().name, c.name) << c.what;
    EXPECT_EQ(serr.str(), c.errors) << c.what;
  }
  Configuration none({tmp / "x", tmp / "y"}, serr);
  serr.str("");
  // With no candidate present the read fails without any message.
  EXPECT_FALSE(none.read());
  EXPECT_EQ(serr.str(), "");
}

TEST_F(XMLConfiguration, RootNameIsChecked) {
  Configuration config(tmp.write("c.xml", "<x><v>1</v></x>"), serr);
  EXPECT_FALSE(config.read("y"));
  EXPECT_EQ(serr.str(), "Bad root in config file - expected <y>, got <x>\n");
  // The root name is checked after the document has been taken over, so a mismatch makes read
  // return false but leaves the values available.
  EXPECT_EQ(config.get_value_int("v", 5), 1) << "the document read stays queryable";
  // An empty name accepts any root.
  EXPECT_TRUE(config.read(""));
  EXPECT_TRUE(config.read("x"));

  serr.str("");
  EXPECT_FALSE(config.read_text("<q/>", "y"));
  EXPECT_EQ(serr.str(), "Bad root in config text - expected <y>, got <q>\n");
  EXPECT_EQ(config.get_root().name, "q");
}

TEST_F(XMLConfiguration, ReloadKeepsRootNameAndGoodDocument) {
  const std::string file = tmp.write("c.xml", "<x><v>1</v></x>");
  Configuration config(file, serr);
  ASSERT_TRUE(config.read("x"));
  tmp.write("c.xml", "<y/>");
  // reload takes no name and checks against the one given to the last read.
  EXPECT_FALSE(config.reload());
  EXPECT_EQ(serr.str(), "Bad root in config file - expected <x>, got <y>\n");

  tmp.write("c.xml", "<x><v>2</v></x>");
  // Loads a good document with value 2, so that the failed reload below has something to preserve.
  ASSERT_TRUE(config.read("x"));
  tmp.write("c.xml", "\n\n<x><v>3</v>");
  serr.str("");
  EXPECT_FALSE(config.reload());
  // Errors count lines from the start of this file, and the good document stays.
  EXPECT_EQ(serr.str(), "XML Fatal Error: Input stream failed unexpectedly at line 3\nBad XML in config file\n");
  EXPECT_EQ(config.get_value_int("v"), 2);

  tmp.write("c.xml", "<x><v>4</v></x>");
  EXPECT_TRUE(config.reload());
  EXPECT_EQ(config.get_value_int("v"), 4);
}

TEST_F(XMLConfiguration, DaemonFormKeepsWhitespaceAndOptimises) {
  Configuration config(serr);
  // This constructor takes no filename, so candidates are added to the public list before reading.
  config.filenames.push_back(tmp.write("c.xml", "<s>\n  <log level=' 3 '>  a  b </log>\n</s>"));
  ASSERT_TRUE(config.read("s"));
  // Blanks inside the content are kept here, while the integer query on " 3 " copes with the
  // blanks around the digit.
  EXPECT_EQ(config.get_value("log"), "  a  b ");
  EXPECT_EQ(config.get_value_int("log/@level"), 3);
}

TEST_F(XMLConfiguration, NeverReadGivesDefaults) {
  Configuration config(serr);
  // Compares addresses: the placeholder is one shared object, so callers need no null check on the
  // root.
  EXPECT_EQ(&config.get_root(), &Element::none);
  EXPECT_EQ(config.get_value("a", "d"), "d");
  EXPECT_TRUE(config.get_value_bool("a/@b", true));
  EXPECT_EQ(config.get_value_int("a", 3), 3);
  EXPECT_EQ(config.get_value_hex("a", 3), 3u);
  EXPECT_EQ(config.get_value_int64("a", 3), 3u);
  EXPECT_EQ(config.get_value_hex64("a", 3), 3u);
  EXPECT_DOUBLE_EQ(config.get_value_real("a", 3.5), 3.5);
  EXPECT_TRUE(config.get_elements("").empty());
  EXPECT_TRUE(config.get_values("a").empty());
  // Calls that would create or change nodes have to refuse here. Otherwise they would add children
  // to the shared placeholder and show up in every other configuration without a document.
  EXPECT_EQ(config.ensure_path("a"), nullptr);
  EXPECT_FALSE(config.set_value("", "x"));
  EXPECT_TRUE(Element::none.children.empty());
}

TEST_F(XMLConfiguration, ValuesAndMaps) {
  Configuration config(serr, 0);
  ASSERT_TRUE(config.read_text("<r><e k='a'>1</e><e>skipped</e><e k='b'>2</e><e k='a'>3</e></r>", "r"));
  // With flags of 0 the content comes back with a newline at the end.
  EXPECT_EQ(config.get_values("e"), (std::list<std::string>{"1\n", "skipped\n", "2\n", "3\n"}));
  // Elements without the key attribute are left out, and a later duplicate wins, so "a" ends as
  // the third value.
  EXPECT_EQ(config.get_map("e", "k"), (std::map<std::string, std::string>{{"a", "3\n"}, {"b", "2\n"}}));
  EXPECT_TRUE(config.get_map("none", "k").empty());
}

TEST_F(XMLConfiguration, WriteReplacesTheFirstCandidate) {
  const std::string target = tmp / "x.xml";
  // Two candidates are given, but only the first is written, whether or not it exists.
  Configuration config({target, tmp / "other.xml"}, serr);
  Element* root = config.replace_root("cfg");
  root->set_attr("v", "1");
  root->add("item", "a&b");
  ASSERT_TRUE(config.write()) << serr.str();
  EXPECT_EQ(slurp(target), "<cfg v=\"1\">\n  <item>a&amp;b</item>\n</cfg>\n");
  // The text goes to a neighbour named with "~new", which is then renamed over the target, so none
  // may be left afterwards.
  EXPECT_FALSE(File::Path(target + "~new").exists());
  EXPECT_FALSE(File::Path(tmp / "other.xml").exists());

  // A fresh object reads from disk, which shows that the escaped ampersand is turned back.
  Configuration again(target, serr);
  ASSERT_TRUE(again.read("cfg"));
  EXPECT_EQ(again.get_value("item"), "a&b");
}

TEST_F(XMLConfiguration, WriteNeverFollowsAPlantedLink) {
  const std::string target = tmp / "x.xml";
  const std::string victim = tmp.write("victim", "precious");
  // Occupies the temporary name with a link to another file. Opening that name as it stands would
  // write through the link and destroy the content of victim, so the writer has to put a file of
  // its own there.
  ASSERT_EQ(::symlink(victim.c_str(), (target + "~new").c_str()), 0);
  Configuration config(target, serr);
  config.replace_root("cfg");
  ASSERT_TRUE(config.write()) << serr.str();
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_EQ(slurp(target), "<cfg/>\n");
}

// The file may hold a private key: rewriting it must not make it readable to all.
TEST_F(XMLConfiguration, WriteKeepsTheTargetsPermissions) {
  const std::string target = tmp.write("x.xml", "<old/>");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  // With this mask a newly created file would usually end up as 0644, so a result of 0600 shows
  // that the mode was taken from the old target.
  const mode_t old_umask = ::umask(022);
  Configuration config(target, serr);
  config.replace_root("cfg");
  // The result is stored first because ASSERT leaves the test at once, and the process-wide mask
  // must be restored before that.
  const bool written = config.write();
  ::umask(old_umask);
  ASSERT_TRUE(written) << serr.str();
  // The mask 07777 removes the file type bits and keeps the permission bits.
  EXPECT_EQ(File::Path(target).mode() & 07777, 0600u);
  EXPECT_EQ(slurp(target), "<cfg/>\n");
}

TEST_F(XMLConfiguration, WriteFailuresKeepTheOldFile) {
  Configuration nameless(serr);
  nameless.replace_root("cfg");
  EXPECT_FALSE(nameless.write());
  // An empty name counts as no name, so the same message appears a second time.
  nameless.filenames.push_back("");
  EXPECT_FALSE(nameless.write());
  EXPECT_EQ(serr.str(), "Config: no filename available for write\nConfig: no filename available for write\n");

  const std::string target = tmp.write("x.xml", "<old/>");
  // An object that has read nothing must refuse to write, or it would replace a good file with an
  // empty document.
  Configuration empty(target, serr);
  serr.str("");
  EXPECT_FALSE(empty.write()) << "nothing read: the old file must survive";
  EXPECT_EQ(serr.str(), "Config: no document to write\n");
  EXPECT_EQ(slurp(target), "<old/>");

  // A directory under the temporary name blocks its creation, so the write fails before the target
  // is touched.
  ASSERT_EQ(::mkdir((target + "~new").c_str(), 0755), 0);
  Configuration blocked(target, serr);
  blocked.replace_root("cfg");
  serr.str("");
  EXPECT_FALSE(blocked.write());
  EXPECT_EQ(serr.str(), "Config: can't create " + target + "~new for update: File exists\n");
  EXPECT_EQ(slurp(target), "<old/>");

  // Here the temporary file can be created, but a file cannot be renamed over a directory. The
  // failure comes at the last step, and the temporary file has to be removed again.
  const std::string dir_target = tmp / "dir.xml";
  ASSERT_EQ(::mkdir(dir_target.c_str(), 0755), 0);
  tmp.write("dir.xml/inside", "");
  Configuration unrenamable(dir_target, serr);
  unrenamable.replace_root("cfg");
  serr.str("");
  EXPECT_FALSE(unrenamable.write());
  EXPECT_EQ(serr.str(), "Config: Can't rename " + dir_target + "~new to " + dir_target + ": Is a directory\n");
  EXPECT_FALSE(File::Path(dir_target + "~new").exists());
}

// Each unread element or attribute as "line path" or "line path@attr".
std::vector<std::string> unread_list(const Configuration& config) {
  std::vector<std::string> list;
  for (const Element::Unread& item : config.unread())
    list.push_back(std::to_string(item.element->line) + " " + item.element->get_path() +
                   (item.attr.empty() ? "" : "@" + item.attr));
  return list;
}

TEST(XMLConfigurationReads, UnreadSettingsAreListedWithTheirLines) {
  using Reader = std::function<void(Configuration&)>;
  // Each case loads its text, runs its reader and lists what was not touched. An unread element
  // stands for its whole subtree, so the child of "lgo" is not listed separately, and reading a
  // child marks its parents as read.
  const struct {
    const char* what;
    const char* text;
    Reader read;
    std::vector<std::string> unread;
  } cases[] = {
      {"everything read", "<r>\n<log level=\"2\"/>\n</r>", [](Configuration& c) { c.get_value_int("log/@level"); }, {}},
      {"a misspelt element and its subtree, once",
       "<r>\n<log level=\"2\"/>\n<lgo level=\"2\"><x/></lgo>\n</r>",
       [](Configuration& c) { c.get_value_int("log/@level"); },
       {"3 /lgo"}},
      {"a misspelt attribute",
       "<r>\n<log level=\"2\"\n lvel=\"3\"/>\n</r>",
       [](Configuration& c) { c.get_value_int("log/@level"); },
       {"2 /log@lvel"}},
      {"asking for an absent attribute reads the element",
       "<r><log/></r>",
       [](Configuration& c) { c.get_value("log/@file"); },
       {}},
      {"a child read counts for its parent",
       "<r><m><soap url=\"/x\"/></m></r>",
       [](Configuration& c) { c.get_root().get_child(0).get_child(0).get_attr("url"); },
       {}},
      {"a plug-in's copy marks the original",
       "<r><outputs><udp id=\"u\"><ip tos=\"16\" tll=\"3\"/></udp></outputs></r>",
       [](Configuration& c) {
         // Code that works on a copy still has to count: queries on the copy mark the original
         // elements, leaving only "tll" unread.
         Element copy;
         c.get_element("outputs/udp")->copy_to(copy);
         PathAccessor(copy).get_value_int("ip/@tos");
         copy.get_attr("id");
       },
       {"1 /outputs/udp/ip@tll"}},
      {"walking the children by name reads none of them",
       "<r><list><a/><b x=\"1\"/></list></r>",
       [](Configuration& c) {
         // Going through the children directly and looking at their names does not count as
         // reading them, unlike get_child in the case above.
         for (Element* child : c.get_element("list")->children) (void)child->name;
       },
       {"1 /list/a", "1 /list/b"}},
      {"content counts as read", "<r><key>text</key></r>", [](Configuration& c) { c.get_value("key"); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ostringstream serr;
    Configuration config(serr);
    ASSERT_TRUE(config.read_text(c.text));
    // Tracking starts after the document is loaded and before the reader runs; until it is started
    // nothing is reported as unread.
    config.track_reads();
    c.read(config);
    EXPECT_EQ(unread_list(config), c.unread);
  }
}

TEST(XMLConfigurationReads, TrackingStartsAfreshAndIgnoresLaterAdditions) {
  std::ostringstream serr;
  Configuration config(serr);
  EXPECT_TRUE(config.unread().empty());  // no document
  ASSERT_TRUE(config.read_text("<r><a/></r>"));
  EXPECT_TRUE(config.unread().empty());  // not tracked yet
  config.track_reads();
  config.get_element("a");
  // An element added after tracking began is not reported, as it was not there to be read.
  config.get_root().add("added");
  EXPECT_TRUE(config.unread().empty());
  config.track_reads();
  EXPECT_EQ(unread_list(config), (std::vector<std::string>{"1 /a", "0 /added"}));
}

}  // namespace
}  // namespace Torvex::XML
