#include "net/net/access_checker.h"

#include "foundation/xml/element.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using Torvex::Net::AccessChecker;
using Torvex::Net::IPAddress;
using Torvex::XML::Element;

// Holds a parsed configuration and the checker built from it.
class Acl {
public:
  explicit Acl(const std::string& xml, const std::string& prefix = "") {
    std::ostringstream errors;
    Element& config = holder.add_parsed(xml, errors);
    EXPECT_NE(&config, &Element::none) << errors.str();
    checker = std::make_unique<AccessChecker>(config, prefix);
  }
  bool check(const std::string& resource, const std::string& address, const std::string& user = "") const {
    return checker->check(resource, IPAddress(address), user);
  }
  std::string dump() const {
    std::ostringstream out;
    checker->dump(out);
    return out.str();
  }

private:
  Element holder;
  std::unique_ptr<AccessChecker> checker;
};

struct Request {
  const char* resource;
  const char* address;
  const char* user;
  bool allowed;
};

void expect_decisions(const Acl& acl, std::initializer_list<Request> requests) {
  for (const auto& r : requests)
    EXPECT_EQ(acl.check(r.resource, r.address, r.user), r.allowed)
        << r.resource << " from " << r.address << " as '" << r.user << "'";
}

TEST(AccessCheckerTest, EmptyConfigurationDeniesEverything) {
  Acl acl("<access/>");
  expect_decisions(acl, {{"x", "10.1.2.3", "bob", false}, {"", "127.0.0.1", "", false}});
  EXPECT_EQ(acl.dump(), "");
}

TEST(AccessCheckerTest, BareAllowRuleAllowsAllAndDumpsAsAll) {
  Acl acl("<access><resources><resource name='*'><allow/></resource></resources></access>");
  expect_decisions(acl, {{"anything", "10.1.2.3", "", true}, {"", "192.168.7.1", "Bob", true}});
  EXPECT_EQ(acl.dump(), "  Resource '*':\n  - allow all\n");
}

TEST(AccessCheckerTest, FirstMatchingResourceDecidesEvenWhenNoRuleMatches) {
  Acl acl(
      "<access><resources>"
      "<resource name='live/*'><deny address='10.0.0.0/8'/><allow address='192.168.0.0/16' user='bob'/></resource>"
      "<resource name='*'><allow/></resource>"
      "</resources></access>");
  expect_decisions(acl, {
                            {"live/x", "10.1.2.3", "bob", false},
                            {"vod/x", "10.1.2.3", "bob", true},
                            {"live/x", "192.168.1.1", "BOB", true},
                            {"live/x", "192.168.1.1", "alice", false},  // live/* matched, no rule did
                            {"live/x", "172.16.0.1", "bob", false},
                            {"Live/x", "10.1.2.3", "bob", true},  // resource names match with case
                        });
}

TEST(AccessCheckerTest, DenyWinsOverAllowWithinAResource) {
  Acl acl(
      "<access><resources><resource name='*'>"
      "<allow address='10.0.0.0/8'/><deny address='10.1.0.0/16'/>"
      "</resource></resources></access>");
  expect_decisions(acl, {{"a", "10.1.2.3", "", false}, {"a", "10.2.0.1", "", true}, {"a", "11.0.0.1", "", false}});
}

TEST(AccessCheckerTest, GroupsAndUserGlobsMatchWithoutCase) {
  Acl acl(
      "<access>"
      "<groups><group id='staff'><user name='Bob'/><user name='al*'/></group>"
      "<group id='ops'><user name='carol'/></group></groups>"
      "<resources><resource name='*'><allow group='staff' user='b*'/><allow group='ops'/></resource></resources>"
      "</access>");
  expect_decisions(acl, {
                            {"r", "1.2.3.4", "bob", true},  // in staff, matches b*
                            {"r", "1.2.3.4", "BOB", true},
                            {"r", "1.2.3.4", "alice", false},  // in staff, not b*
                            {"r", "1.2.3.4", "bill", false},   // b*, not in staff
                            {"r", "1.2.3.4", "Carol", true},
                            {"r", "1.2.3.4", "", false},
                        });
}

TEST(AccessCheckerTest, LaterGroupOfTheSameNameReplacesTheEarlier) {
  Acl acl(
      "<access><groups>"
      "<group id='staff'><user name='bob'/></group><group id='staff'><user name='carol'/></group>"
      "</groups><resources><resource name='*'><allow group='staff'/></resource></resources></access>");
  expect_decisions(acl, {{"r", "1.2.3.4", "bob", false}, {"r", "1.2.3.4", "carol", true}});
}

TEST(AccessCheckerTest, RuleNamingUnknownGroupIsLoggedAndLeftOut) {
  TestSupport::LogCapture log;
  Acl acl(
      "<access><resources><resource name='*'><allow group='nobody'/><allow user='x*'/></resource></resources>"
      "</access>");
  EXPECT_TRUE(log.contains("No such group 'nobody' in access rule", 1));
  expect_decisions(acl, {{"r", "1.2.3.4", "anyone", false}, {"r", "1.2.3.4", "xavier", true}});
  EXPECT_EQ(acl.dump(), "  Resource '*':\n  - allow user 'x*'\n");
}

TEST(AccessCheckerTest, SingleAddressRuleCoversOnlyThatAddress) {
  Acl acl("<access><resources><resource name='*'><allow address='10.1.2.3'/></resource></resources></access>");
  expect_decisions(acl, {{"r", "10.1.2.3", "", true}, {"r", "10.1.2.4", "", false}});
  EXPECT_EQ(acl.dump(), "  Resource '*':\n  - allow address 10.1.2.3\n");
}

// A deny rule whose address does not read must not leave the door open.
TEST(AccessCheckerTest, UnreadableDenyAddressDeniesEveryAddressAndIsLogged) {
  TestSupport::LogCapture log;
  Acl acl(
      "<access><resources><resource name='*'>"
      "<deny address='10.0.0.300/8'/><allow/>"
      "</resource><resource name='other'><allow address='999.1.1.1'/></resource></resources></access>");
  EXPECT_TRUE(log.contains("Bad address '10.0.0.300/8' in access deny rule", 1));
  EXPECT_TRUE(log.contains("Bad address '999.1.1.1' in access allow rule", 1));
  expect_decisions(acl, {{"r", "10.1.2.3", "", false}, {"r", "192.168.1.1", "", false}});
}

// A mask that does not read would leave a deny rule covering one address, or
// an allow rule covering every address: both are bad addresses.
TEST(AccessCheckerTest, UnreadableMaskIsABadAddress) {
  for (const char* subnet : {"10.0.0.0/255.255.x.0", "10.0.0.0/", "10.0.0.0/abc", "10.0.0.0/-8"}) {
    SCOPED_TRACE(subnet);
    const std::string text(subnet);
    TestSupport::LogCapture log;
    Acl deny("<access><resources><resource name='*'><deny address='" + text +
             "'/><allow/></resource></resources></access>");
    Acl allow("<access><resources><resource name='*'><allow address='" + text + "'/></resource></resources></access>");
    EXPECT_TRUE(log.contains("Bad address '" + text + "' in access deny rule", 1));
    EXPECT_TRUE(log.contains("Bad address '" + text + "' in access allow rule", 1));
    expect_decisions(deny, {{"r", "10.0.5.5", "", false}, {"r", "192.168.1.1", "", false}});
    expect_decisions(
        allow, {{"r", "10.0.5.5", "", false}, {"r", "192.168.1.1", "", false}, {"r", "255.255.255.255", "", false}});
  }
  TestSupport::LogCapture log;
  Acl fine(
      "<access><resources><resource name='*'><deny address='10.0.0.0/255.255.255.255'/>"
      "<allow address='10.0.0.0/8'/></resource></resources></access>");
  EXPECT_FALSE(log.contains("Bad address"));
  expect_decisions(fine, {{"r", "10.0.0.0", "", false}, {"r", "10.0.5.5", "", true}});
}

TEST(AccessCheckerTest, DumpsGroupsThenResources) {
  Acl acl(
      "<access>"
      "<groups><group id='staff'><user name='bob'/><user name='al*'/></group></groups>"
      "<resources><resource name='live/*'><allow group='staff'/><deny address='10.9.0.0/16'/></resource>"
      "<resource name='vod/*'><allow group='staff' user='b*' address='10.0.0.0/255.0.0.0'/></resource>"
      "</resources></access>");
  EXPECT_EQ(acl.dump(),
            "Groups:\n"
            "  Group staff:\n"
            "    user bob\n"
            "    user al*\n"
            "Resources:\n"
            "  Resource 'live/*':\n"
            "  - deny address 10.9.0.0/16\n"
            "  - allow group 'staff'\n"
            "  Resource 'vod/*':\n"
            "  - allow group 'staff' user 'b*' address 10.0.0.0/8\n");
}

TEST(AccessCheckerTest, ElementNamesTakeThePrefixAttributesDoNot) {
  Acl acl(
      "<filter><acl-groups><acl-group id='g'><acl-user name='bob'/></acl-group></acl-groups>"
      "<acl-resources><acl-resource name='*'><acl-allow group='g'/></acl-resource></acl-resources>"
      "<resources><resource name='*'><allow/></resource></resources></filter>",
      "acl-");
  expect_decisions(acl, {{"r", "1.2.3.4", "bob", true}, {"r", "1.2.3.4", "carol", false}});
}

}  // namespace
