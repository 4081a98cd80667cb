// sorvend seeking on an index that tsindexer made: an RTSP PLAY with a
// Range is played from the access point the index gives, from that byte of
// the file on.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "clip_server.h"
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
  const Testing::ClipServer clips(server);
  ASSERT_TRUE(clips.up) << server.log();
  const std::string url = clips.url();
  RawClient client(clips.port);
  ASSERT_TRUE(client.connected);
  const std::string session = clips.setup(client, receiver.local_endpoint().port);
  ASSERT_FALSE(session.empty()) << server.log();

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
