// Operator control over SOAP as operators see it: sorvend as a real process,
// curl as the SOAP client and ffprobe reading what a started stream sends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/xml_namespace.h"
#include "messaging/soap/namespaces.h"
#include "messaging/tessel/message.h"
#include "support/bus_server.h"
#include "support/command.h"
#include "support/curl.h"
#include "support/sample_stream.h"
#include "support/sorvend_process.h"
#include "support/wait.h"

namespace {

using TestSupport::CurlReply;
using TestSupport::SorvendProcess;

const std::string SORVEND_NS = Halvern::Streamer::XML_NAMESPACE;
const char* const DOCUMENTS[] = {"stream-start", "stream-control", "stream-status",
                                 "stream-stop",  "server-status",  "server-control"};

// A request document in a SOAP 1.2 envelope; the system namespace under the
// prefix "op", as any client may choose.
std::string envelope(const std::string& document, const std::string& attributes = "", const std::string& children = "",
                     const std::string& soap_ns = Torvex::SOAP::ENVELOPE_12) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"" + soap_ns + "\"><s:Body><op:" + document +
         "-request xmlns:op=\"" + SORVEND_NS + "\" " + attributes + ">" + children + "</op:" + document +
         "-request></s:Body></s:Envelope>";
}

// The text of an attribute in a reply body, or "".
std::string attribute(const std::string& body, const std::string& element, const std::string& name) {
  std::smatch match;
  const std::regex pattern("<" + element + "[^>]* " + name + "=\"([^\"]*)\"");
  return std::regex_search(body, match, pattern) ? match[1].str() : "";
}

// Whether some socket of this machine is bound to the UDP port.
bool udp_bound(int port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
  }
  return false;
}

// The configuration of a server with SOAP on `soap_port`, every handler
// served under /soap/<document>, and a UDP output; `soap_more` goes into
// the soap element.
std::string config_body(const TestSupport::TempDir& dir, int soap_port, const std::string& soap_more = "") {
  std::string messages;
  for (const char* document : DOCUMENTS)
    messages += std::string("<") + document + "><soap url=\"/soap/" + document + "\"/></" + document + ">";
  return "  <streams><keepalive timeout=\"30\"/></streams>\n"
         "  <groups><group><threads min=\"1\" max=\"4\"/></group></groups>\n"
         "  <inputs><file><direct read=\"no\"/></file></inputs>\n"
         "  <outputs><udp id=\"udp\"/></outputs>\n"
         "  <admission><capacity id=\"cap\" streams=\"4\" bandwidth=\"100\"/></admission>\n"
         "  <directory><config-files><search directory=\"" +
         dir / "" +
         "\" pattern=\"directory.xml\"/></config-files></directory>\n"
         "  <controllers><soap>\n"
         "    <http><server port=\"" +
         std::to_string(soap_port) +
         "\"/></http>\n"
         "    <messages>" +
         messages + "</messages>\n" + soap_more + "  </soap></controllers>\n";
}

class SOAPSorvend : public ::testing::Test {
protected:
  void SetUp() override {
    sample = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2);
    ASSERT_FALSE(sample.empty());
    port = TestSupport::free_port(SOCK_STREAM);
    server.dir().write("directory.xml", "<directory><assets><asset id=\"sample\" file=\"" + sample + "\" rate=\"" +
                                            std::to_string(TestSupport::sample_mux_rate) +
                                            "\"/></assets></directory>\n");
  }
  void TearDown() override {
    if (HasFailure()) {
      std::string log = server.log();
      std::cerr << "sorvend log (end):\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << std::endl;
    }
  }

  void start_foreground() {
    server.start(SorvendProcess::foreground_config(config_body(server.dir(), port)));
    ASSERT_TRUE(wait_until_serving());
  }
  // Handlers are bound once the server has configured itself; until then
  // the SOAP server answers 404. The directory is read after that: every
  // asset is known by the end of the first reconfiguration.
  bool wait_until_serving() {
    return TestSupport::wait_until([&] { return soap("server-status", envelope("server-status")).code == 200; }, 30) &&
           server.wait_for("Server dynamic state configured", 30);
  }

  CurlReply soap(const std::string& document, const std::string& body, const std::string& options = "") {
    return TestSupport::curl_post("http://127.0.0.1:" + std::to_string(port) + "/soap/" + document, body, options);
  }
  // The reason of the Sender fault a request got, or what went wrong.
  std::string fault(const std::string& document, const std::string& body) {
    CurlReply reply = soap(document, body);
    if (reply.code != 400 || reply.body.find("<env:Value>env:Sender</env:Value>") == std::string::npos)
      return "not a Sender fault: " + std::to_string(reply.code) + " " + reply.body;
    std::smatch match;
    static const std::regex text("<env:Text xml:lang=\"en\">([^<]*)</env:Text>");
    return std::regex_search(reply.body, match, text) ? match[1].str() : "no reason";
  }

  SorvendProcess server{TestSupport::sorvend_program()};
  std::string sample;
  int port = 0;
};

TEST_F(SOAPSorvend, StartPlayInspectAndStopAStreamThatFfprobeReads) {
  ASSERT_NO_FATAL_FAILURE(start_foreground());
  const int udp_port = TestSupport::free_port(SOCK_DGRAM);

  CurlReply started = soap(
      "stream-start", envelope("stream-start", "asset=\"sample\" output=\"udp\"",
                               "<op:destination address=\"127.0.0.1\" port=\"" + std::to_string(udp_port) + "\"/>"));
  ASSERT_EQ(started.code, 200) << started.body;
  EXPECT_EQ(started.content_type, "text/xml; charset=utf-8");
  const std::string id = attribute(started.body, "hv:stream-start-response", "id");
  ASSERT_FALSE(id.empty()) << started.body;
  EXPECT_NE(id[0], '0');

  // The reader listens before the stream plays.
  std::string probe;
  int probe_status = -1;
  std::thread reader([&] {
    // A second of data is enough to name the codec; the sample lasts three.
    probe_status = TestSupport::run_command(
        "timeout 60 ffprobe -v error -analyzeduration 1000000 "
        "-show_entries stream=codec_name -of default=nw=1 "
        "'udp://127.0.0.1:" +
            std::to_string(udp_port) + "?timeout=30000000'",
        probe);
  });
  ASSERT_TRUE(TestSupport::wait_until([&] { return udp_bound(udp_port); }, 30));
  CurlReply played = soap("stream-control", envelope("stream-control", "id=\"" + id + "\" speed=\"1\""));
  EXPECT_EQ(played.code, 200) << played.body;
  EXPECT_NE(played.body.find("<hv:ok xmlns:hv=\"" + SORVEND_NS + "\"/>"), std::string::npos) << played.body;
  reader.join();
  EXPECT_EQ(probe_status, 0) << probe;
  EXPECT_NE(probe.find("codec_name=mpeg2video"), std::string::npos) << probe;

  CurlReply status = soap("stream-status", envelope("stream-status", "id=\"" + id + "\""));
  ASSERT_EQ(status.code, 200) << status.body;
  EXPECT_EQ(attribute(status.body, "hv:stream", "id"), id);
  EXPECT_EQ(attribute(status.body, "hv:stream", "asset"), "sample");
  EXPECT_EQ(attribute(status.body, "hv:stream", "controller"), "soap");
  EXPECT_EQ(attribute(status.body, "hv:destination", "port"), std::to_string(udp_port));

  CurlReply server_status = soap("server-status", envelope("server-status", "streams=\"yes\""));
  ASSERT_EQ(server_status.code, 200) << server_status.body;
  const std::size_t streams = server_status.body.find("<hv:streams>");
  const std::size_t admission = server_status.body.find("<hv:admission>");
  ASSERT_NE(streams, std::string::npos) << server_status.body;
  EXPECT_LT(streams, admission) << server_status.body;
  EXPECT_EQ(attribute(server_status.body, "hv:stream", "id"), id);
  EXPECT_EQ(attribute(server_status.body, "hv:capacity", "id"), "cap");
  EXPECT_EQ(attribute(server_status.body.substr(admission), "hv:streams", "used"), "1") << server_status.body;

  CurlReply stopped = soap("stream-stop", envelope("stream-stop", "id=\"" + id + "\""));
  EXPECT_EQ(stopped.code, 200) << stopped.body;
  EXPECT_EQ(fault("stream-status", envelope("stream-status", "id=\"" + id + "\"")), "No such stream");
  EXPECT_TRUE(server.wait_for("External stream stop request for stream " + id));
}

TEST_F(SOAPSorvend, FailuresReachTheClientAsFaults) {
  ASSERT_NO_FATAL_FAILURE(start_foreground());
  const struct {
    const char* document;
    std::string body;
    const char* reason;
  } cases[] = {
      {"stream-start", envelope("stream-start", "asset=\"nothing\" output=\"udp\""), "Not found"},
      {"stream-start", envelope("stream-start", "output=\"udp\""), "No asset specified"},
      {"stream-start", envelope("stream-start", "asset=\"sample\""), "No output specified"},
      {"stream-start",
       envelope("stream-start", "asset=\"sample\" output=\"udp\"", "<op:destination address=\"127.0.0.1\"/>"),
       "Bad destination port"},
      {"stream-control", envelope("stream-control"), "Bad ID"},
      {"stream-control", envelope("stream-control", "id=\"1234\""), "No such stream"},
      {"stream-control", envelope("stream-control", "id=\"1234\" speed=\"2\""), "No such stream"},
      {"stream-status", envelope("stream-status", "id=\"1234\""), "No such stream"},
      {"stream-stop", envelope("stream-stop", "id=\"zz\""), "Bad ID"},
      {"stream-stop", envelope("stream-stop", "id=\"1234\""), "No such stream"},
      {"server-control", envelope("server-control", "", "<op:reload-controller id=\"rtsp\"/>"), "No such controller"},
      {"stream-stop", envelope("stream-control", "id=\"1\""), "Bad document name"},
      {"stream-stop",
       "<s:Envelope xmlns:s=\"" + std::string(Torvex::SOAP::ENVELOPE_12) +
           "\"><s:Body><stream-stop-request id=\"1\"/></s:Body></s:Envelope>",
       "Bad document name"},
  };
  std::map<std::string, int> faults;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(fault(c.document, c.body), c.reason);
    ++faults[c.reason];
  }
  for (const auto& [reason, times] : faults) {
    const std::string line = "SOAP Fault: env:Sender: " + reason + "\n";
    EXPECT_TRUE(TestSupport::wait_until([&, expected = times] { return server.count(line) == expected; })) << line;
  }
  // A client that fails on an error status sees the fault as a failure.
  EXPECT_EQ(soap("stream-stop", envelope("stream-stop"), "--fail").exit_status, 22);
}

TEST_F(SOAPSorvend, WhatIsNoControlRequestGetsAnHttpError) {
  ASSERT_NO_FATAL_FAILURE(start_foreground());
  const struct {
    const char* what;
    std::string path, body, options;
    int code;
  } cases[] = {
      {"GET", "/soap/server-status", "", "-G", 405},
      {"not XML", "/soap/server-status", "server-status please", "", 400},
      {"cut short", "/soap/server-status", envelope("server-status").substr(0, 60), "", 400},
      {"foreign document", "/soap/server-status", "<html><body>status</body></html>", "", 400},
      {"envelope without a body", "/soap/server-status",
       "<s:Envelope xmlns:s=\"" + std::string(Torvex::SOAP::ENVELOPE_12) + "\"><s:Header/></s:Envelope>", "", 400},
      {"no such URL", "/other", envelope("server-status"), "", 404},
      {"SOAP 1.1 envelope", "/soap/server-status", envelope("server-status", "", "", Torvex::SOAP::ENVELOPE_11), "",
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CurlReply reply = TestSupport::curl_post("http://127.0.0.1:" + std::to_string(port) + c.path, c.body, c.options);
    EXPECT_EQ(reply.code, c.code) << reply.body;
  }
  EXPECT_TRUE(server.wait_for("SOAP server received bad request method: GET"));
}

TEST_F(SOAPSorvend, ReloadRunsTheServersReconfiguration) {
  ASSERT_NO_FATAL_FAILURE(start_foreground());
  ASSERT_TRUE(server.wait_for("Configuring server dynamic state"));
  const int before = server.count("Configuring server dynamic state");
  EXPECT_EQ(soap("server-control", envelope("server-control", "", "<op:reload/>")).code, 200);
  EXPECT_TRUE(server.wait_for("Total reload requested from external message"));
  EXPECT_TRUE(TestSupport::wait_until([&] { return server.count("Configuring server dynamic state") == before + 1; }));
  EXPECT_EQ(soap("server-control", envelope("server-control", "", "<op:reload-directory/>")).code, 200);
  EXPECT_TRUE(server.wait_for("Directory reload requested from external message"));
}

TEST_F(SOAPSorvend, ShutdownEndsTheServerWithoutAWatchdog) {
  ASSERT_NO_FATAL_FAILURE(start_foreground());
  CurlReply reply = soap("server-control", envelope("server-control", "", "<op:shutdown/>"));
  // The acknowledgement may be lost while the server ends.
  EXPECT_TRUE(reply.code == 200 || reply.code == 0) << reply.code;
  const int status = server.wait(30);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(server.wait_for("Shutdown requested from external message", 1));
}

// A bus service that tracks streams hears every stream end, those that the
// server's own shut-down stops included, with what each stream was.
TEST_F(SOAPSorvend, EveryStreamsEndReachesTheBusAtShutdown) {
  TestSupport::BusServer bus;
  const std::string tessel = "    <tessel><server host=\"127.0.0.1\" port=\"" + std::to_string(bus.port()) +
                             "\"/><notifications enabled=\"yes\"/></tessel>\n";
  server.start(SorvendProcess::foreground_config(config_body(server.dir(), port, tessel)));
  ASSERT_TRUE(wait_until_serving());
  const int udp_port = TestSupport::free_port(SOCK_DGRAM);
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    CurlReply started = soap(
        "stream-start", envelope("stream-start", "asset=\"sample\" output=\"udp\"",
                                 "<op:destination address=\"127.0.0.1\" port=\"" + std::to_string(udp_port) + "\"/>"));
    ASSERT_EQ(started.code, 200) << started.body;
    ids.push_back(attribute(started.body, "hv:stream-start-response", "id"));
  }
  const auto announced = [&](const std::string& subject) {
    for (const std::string& seen : bus.subjects())
      if (seen == subject) return true;
    return false;
  };
  for (const std::string& id : ids)
    ASSERT_TRUE(TestSupport::wait_until([&] { return announced("halvern.stream.notify.started." + id); }))
        << server.log();

  const int status = server.stop(60);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    int stopped = 0;
    for (const Torvex::Tube::Message& frame : bus.frames()) {
      Torvex::Tessel::Message message(frame.data);
      if (message.get_subject() != "halvern.stream.notify.stopped." + id) continue;
      ++stopped;
      const Torvex::XML::Element& body = message.get_body();
      EXPECT_EQ(body.get_attr("event"), "stopped");
      EXPECT_EQ(body.get_attr("asset"), "sample");
      EXPECT_EQ(body.get_attr("controller"), "soap");
      EXPECT_EQ(body.get_child("hv:destination").get_attr("port"), std::to_string(udp_port));
    }
    EXPECT_EQ(stopped, 1) << server.log();
  }
}

TEST_F(SOAPSorvend, ShutdownUnderTheWatchdogLeadsToANewServingProcess) {
  server.start(server.background_config(config_body(server.dir(), port)));
  ASSERT_TRUE(wait_until_serving());
  ASSERT_TRUE(server.wait_for("Configuring server dynamic state"));
  CurlReply reply = soap("server-control", envelope("server-control", "", "<op:shutdown/>"));
  EXPECT_TRUE(reply.code == 200 || reply.code == 0) << reply.code;
  ASSERT_TRUE(server.wait_for("Shutdown requested from external message"));
  // The watchdog forks again after its first back-off wait, and the new
  // serving process answers.
  ASSERT_TRUE(TestSupport::wait_until([&] { return server.count("Configuring server dynamic state") == 2; }, 30));
  EXPECT_TRUE(wait_until_serving());
  const pid_t watchdog = server.daemon_pid();
  EXPECT_GT(watchdog, 0);
  EXPECT_EQ(::kill(watchdog, 0), 0);
}

}  // namespace
