// A stream's file deleted or truncated under a running sorvend: the clients
// get honest answers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "control/rtsp_fixture.h"
#include "support/rtsp_config.h"
#include "support/sample_stream.h"
#include "support/sorvend_process.h"
#include "support/wait.h"

using namespace RTSPTest;
using TestSupport::wait_until;

namespace {

// Each test has its own server process and its own copy of the sample, so deleting or cutting the
// file leaves the shared sample whole.
class RTSPFileGone : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string sample = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2);
    ASSERT_FALSE(sample.empty());
    media = server.dir() / "media.ts";
    std::filesystem::copy_file(sample, media);
    port = TestSupport::free_port(SOCK_STREAM);
    server.start(
        TestSupport::SorvendProcess::foreground_config(TestSupport::rtsp_sorvend_config(server.dir(), port, media)));
    url = "rtsp://127.0.0.1:" + std::to_string(port) + "/sample";
    // The server must list the asset before a test touches the file, or a 404 could just mean it
    // was not known yet.
    ASSERT_TRUE(TestSupport::wait_until_described(port, url));
  }
  // Runs after a failed SetUp too, so the log can also show why the server did not come up.
  void TearDown() override {
    if (HasFailure()) std::cerr << "sorvend log:\n" << server.log() << std::endl;
  }

  std::string setup(RawClient& client, int expected) {
    auto reply = client.request("SETUP " + url +
                                " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n");
    EXPECT_EQ(reply.code, expected) << reply.reason;
    return reply.headers.get("session");
  }

  TestSupport::SorvendProcess server{TestSupport::sorvend_program()};
  std::string media;
  int port = 0;
  std::string url;
};

TEST_F(RTSPFileGone, SetupOfAListedAssetWhoseFileIsGoneIs404) {
  ASSERT_EQ(::unlink(media.c_str()), 0);
  RawClient client(port);
  setup(client, 404);
  // The same connection must still be served after the refusal.
  EXPECT_EQ(client.request("OPTIONS * RTSP/1.0\r\n\r\n").code, 200);
}

TEST_F(RTSPFileGone, AFileTruncatedUnderItsStreamFailsTheStreamAndEndsTheSession) {
  RawClient client(port);
  const std::string session = setup(client, 200);
  ASSERT_FALSE(session.empty());
  // Cut after SETUP, so that the file shrinks under a stream already set up, and before PLAY,
  // which is still answered 200: the loss shows only once the stream runs.
  ASSERT_EQ(::truncate(media.c_str(), 100000), 0);
  auto play = client.request("PLAY " + url + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + session + "\r\n\r\n");
  ASSERT_EQ(play.code, 200);
  EXPECT_TRUE(server.wait_for("has shrunk from"));
  EXPECT_TRUE(server.wait_for(" failed"));
  const std::string get_parameter = "GET_PARAMETER " + url + " RTSP/1.0\r\nSession: " + session + "\r\n\r\n";
  // The session may outlive the logged failure for a moment, so the request is repeated until the
  // answer is 454, session not found.
  EXPECT_TRUE(wait_until([&] { return client.request(get_parameter).code == 454; }));
}

}  // namespace
