// sorvend seeking on an index that tsindexer made: an RTSP PLAY with a
// Range is played from the access point the index gives, from that byte of
// the file on.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "control/rtsp_fixture.h"
#include "media/index2/reader.h"
#include "net/net/udp_socket.h"
#include "support/child_process.h"
#include "support/sample_stream.h"
#include "support/sorvend_process.h"
#include "support/wait.h"
#include "tsindexer_program.h"

namespace Halvern::IndexGen {
namespace {

using RTSPTest::RawClient;

TEST(TsindexerSorvend, RtspRangeSeeksToTheIndexedAccessPoint) {
  const std::string sample = TestSupport::read_file(TestSupport::sample_stream(TestSupport::SampleVideo::H264));
  ASSERT_FALSE(sample.empty());
  TestSupport::SorvendProcess server(TestSupport::sorvend_program());
  const TestSupport::TempDir& dir = server.dir();
  ::mkdir((dir / "media").c_str(), 0755);
  const std::string clip = dir.write("media/clip.ts", sample);
  const Testing::ProgramRun indexed = Testing::run_tsindexer({clip});
  ASSERT_EQ(indexed.code, 0) << indexed.err;

  // Where the index puts the first access point at or after 1 s.
  double npt = 1.0;
  std::uint64_t offset = 0, position = 0;
  {
    Index2::Reader reader(clip + ".hvi2");
    ASSERT_TRUE(reader.find_npt(npt, true, offset, position));
  }
  ASSERT_GE(npt, 1.0);
  ASSERT_LT(npt, 2.0);

  Torvex::Net::UDPSocket receiver(Torvex::Net::EndPoint(Torvex::Net::IPAddress(0x7f000001), 0));
  const int port = TestSupport::free_port(SOCK_STREAM);
  dir.write("media/assets.xml", "<directory><assets><asset id='clip' file='clip.ts'/></assets></directory>");
  server.start(TestSupport::SorvendProcess::foreground_config(
      "  <groups><group/></groups>\n"
      "  <inputs><file><direct read='no'/></file></inputs>\n"
      "  <outputs><udp id='udp'/></outputs>\n"
      "  <directory><config-files><search directory='" + dir / "media/" + "' pattern='*.xml'/></config-files>"
      "</directory>\n"
      "  <controllers><rtsp><server address='127.0.0.1' port='" + std::to_string(port) + "'/>"
      "<transports><map transport='MP2T/H2221/UDP' output='udp' score='1'/></transports></rtsp></controllers>\n"));
  ASSERT_TRUE(server.wait_for("Creating RTSP controller"));

  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/clip";
  RawClient client(port);
  ASSERT_TRUE(client.connected);
  std::string session;
  // The directory is read after the controller starts serving.
  ASSERT_TRUE(TestSupport::wait_until([&] {
    auto reply = client.request("SETUP " + url + " RTSP/1.0\r\nTransport: MP2T/H2221/UDP;unicast;client_port=" +
                                std::to_string(receiver.local_endpoint().port) + "\r\n\r\n");
    session = reply.headers.get("session");
    return reply.code == 200;
  }, 20)) << server.log();

  auto reply = client.request("PLAY " + url + " RTSP/1.0\r\nSession: " + session + "\r\nRange: npt=1-\r\n\r\n");
  EXPECT_EQ(reply.code, 200);

  // The first data sent is the file from the access point on.
  std::string first;
  char data[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (first.empty() && std::chrono::steady_clock::now() < deadline) {
    pollfd wait{receiver.fd, POLLIN, 0};
    if (::poll(&wait, 1, 100) <= 0) continue;
    const ssize_t n = receiver.crecvfrom(data, sizeof data, MSG_DONTWAIT, nullptr);
    if (n > 0) first.assign(data, static_cast<std::size_t>(n));
  }
  ASSERT_GE(first.size(), 188u);
  EXPECT_TRUE(first == sample.substr(offset, first.size())) << "offset " << offset;
  EXPECT_GE(server.count("Index says to seek to " + std::to_string(offset)), 1) << server.log();
  EXPECT_EQ(client.request("TEARDOWN " + url + " RTSP/1.0\r\nSession: " + session + "\r\n\r\n").code, 200);
  server.stop();
}

}  // namespace
}  // namespace Halvern::IndexGen
