/*
 * Feeds AccessFilter rule lists written as XML and checks both its decision and what it logs. The
 * fixture's check builds the rules, the filter, the requesting controller and the request anew for
 * each call, so no decision can depend on an earlier one. Only the log capture lasts through a
 * test, which is why the second test clears it between two checks.
 */
#include "policy/access_filter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/stream_controller.h"
#include "support/fake_io.h"
#include "support/log_capture.h"
#include "support/xml_text.h"

namespace Halvern::Streamer {
namespace {

using Torvex::Net::EndPoint;
using Torvex::Net::IPAddress;

using AdmissionResult::ADMITTED;
constexpr AdmissionResult FORBIDDEN = AdmissionResult::FORBIDDEN;

class AccessFilterTest : public ::testing::Test {
protected:
  // The controller text becomes the name of an XML element, and that name is what the user rules
  // are matched with: "rtsp" builds <rtsp/>, matched by user='rtsp' or the glob 'rt*'. The rules
  // are pasted in as XML, so they must be well formed.
  AdmissionResult check(const std::string& rules, const std::string& controller, const std::string& asset,
                        const std::vector<std::string>& addresses) {
    auto element = TestSupport::parse_xml("<access id='acl'>" + rules + "</access>");
    TestSupport::NoStreams streams;
    AccessFilter filter({*element, streams});
    auto controller_element = TestSupport::parse_xml("<" + controller + "/>");
    StreamController requester(*controller_element);
    StreamRequest request;
    // The request holds a plain pointer, so the requester has to live until the check has
    // returned.
    request.controller = &requester;
    request.asset_id = asset;
    for (const auto& address : addresses) request.destinations.push_back({EndPoint(IPAddress(address), 5000), -1});
    // Stream number 7 is the one the log lines below are expected to name.
    return filter.check(7, request, 1000000);
  }

  TestSupport::LogCapture log;
};

TEST_F(AccessFilterTest, RulesDecideByAssetDestinationAndController) {
  const std::string local_net = "<resources><resource name='*'><allow address='10.0.0.0/8'/></resource></resources>";
  const std::string deny_first =
      "<resources><resource name='*'><allow address='10.0.0.0/8'/><deny address='10.9.0.0/16'/></resource>"
      "</resources>";
  // "news/today" matches both resources, but the first one decides, so the open allow in the
  // second is not reached. "films/x" matches only the second, where an allow without attributes
  // admits it.
  const std::string first_match =
      "<resources><resource name='news/*'><deny address='0.0.0.0/0'/></resource>"
      "<resource name='*'><allow/></resource></resources>";
  const std::string rtsp_only =
      "<resources><resource name='*'><allow user='rtsp' address='10.0.0.0/8'/></resource></resources>";
  // The group is matched by the controller's name: "rtsp" through the glob, "http" through 'HTTP'
  // because case is ignored, and "soap" through neither.
  const std::string by_group =
      "<groups><group id='players'><user name='rt*'/><user name='HTTP'/></group></groups>"
      "<resources><resource name='films/*'><allow group='players'/></resource></resources>";
  struct Case {
    const char* what;
    std::string rules;
    std::string controller;
    std::string asset;
    std::vector<std::string> addresses;
    AdmissionResult result;
  } cases[] = {
      {"no resources, a destination", "", "rtsp", "a", {"10.0.0.1"}, FORBIDDEN},
      {"no resources, no destination", "", "rtsp", "a", {}, ADMITTED},
      {"inside the allowed subnet", local_net, "http", "a", {"10.1.2.3"}, ADMITTED},
      {"outside it", local_net, "rtsp", "a", {"192.168.0.1"}, FORBIDDEN},
      {"deny wins over allow", deny_first, "rtsp", "a", {"10.9.1.1"}, FORBIDDEN},
      {"the first matching resource decides", first_match, "rtsp", "news/today", {"10.0.0.1"}, FORBIDDEN},
      {"a resource that does not match is passed over", first_match, "rtsp", "films/x", {"10.0.0.1"}, ADMITTED},
      {"the allowed controller", rtsp_only, "rtsp", "a", {"10.0.0.1"}, ADMITTED},
      {"another controller", rtsp_only, "http", "a", {"10.0.0.1"}, FORBIDDEN},
      {"a group member by glob", by_group, "rtsp", "films/x", {"192.168.0.1"}, ADMITTED},
      {"a group member ignoring case", by_group, "http", "films/x", {"192.168.0.1"}, ADMITTED},
      {"not in the group", by_group, "soap", "films/x", {"192.168.0.1"}, FORBIDDEN},
      {"every destination must be allowed", local_net, "rtsp", "a", {"10.0.0.1", "10.0.0.2"}, ADMITTED},
  };
  for (const Case& c : cases) {
    // The rows share one assertion, so the trace is what tells which of them failed.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check(c.rules, c.controller, c.asset, c.addresses), c.result);
  }
}

TEST_F(AccessFilterTest, TheFirstRefusedDestinationIsNamed) {
  const std::string rules = "<resources><resource name='*'><allow address='10.0.0.0/8'/></resource></resources>";
  EXPECT_EQ(check(rules, "rtsp", "films/a\nb", {"10.0.0.1", "192.168.0.1", "192.168.0.2"}), FORBIDDEN);
  EXPECT_EQ(log.count("failed access check", 1), 1);
  EXPECT_TRUE(log.contains("Stream 7 failed access check for rtsp:192.168.0.1 playing films/a\\nb", 1));
  EXPECT_TRUE(log.contains("Access filter 'acl':", 2));
  EXPECT_TRUE(log.contains("Resource '*':", 3));  // the list, as the filter read it

  // Drops the lines of the refused check, so that the match below can only come from the admitted
  // one.
  log.clear();
  EXPECT_EQ(check(rules, "rtsp", "a", {"10.0.0.1"}), ADMITTED);
  EXPECT_TRUE(log.contains("Stream 7 passed check for 'acl'", 3));
}

}  // namespace
}  // namespace Halvern::Streamer
