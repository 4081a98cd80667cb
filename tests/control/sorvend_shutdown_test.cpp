// sorvend ending on SIGTERM while it streams: the front ends, the streams,
// their threads and the real-time scheduler stop in order and the process
// ends normally, with nothing left for the sanitizers of the build to
// report.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/raw_client.h"
#include "support/rtsp_config.h"
#include "support/sample_stream.h"
#include "support/sorvend_process.h"
#include "support/udp_receiver.h"
#include "support/wait.h"

namespace {

using TestSupport::RawClient;

TEST(SorvendShutdown, SigtermWhileStreamingEndsTheProcessNormally) {
  const std::string sample = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2);
  ASSERT_FALSE(sample.empty());
  TestSupport::SorvendProcess server(TestSupport::sorvend_program());
  const int port = TestSupport::free_port();
  // Stream threads that wait for the real-time scheduler's ticks.
  std::string config = TestSupport::rtsp_sorvend_config(server.dir(), port, sample);
  const std::string group = "<threads min=\"1\" max=\"4\"/>";
  ASSERT_NE(config.find(group), std::string::npos);
  config.replace(config.find(group), group.size(), "<threads min=\"1\" max=\"4\" realtime=\"yes\"/>");
#if defined(__SANITIZE_ADDRESS__)
  // ASan writes its exit statistics from the handlers of a normal exit
  // only, after its leak check: their presence shows the process ended
  // normally rather than cut short.
  const char* options = std::getenv("ASAN_OPTIONS");
  const std::string kept = options ? options : "";
  ::setenv("ASAN_OPTIONS", (kept.empty() ? "atexit=1" : kept + ":atexit=1").c_str(), 1);
  server.start(TestSupport::SorvendProcess::foreground_config(config));
  if (options)
    ::setenv("ASAN_OPTIONS", kept.c_str(), 1);
  else
    ::unsetenv("ASAN_OPTIONS");
#else
  server.start(TestSupport::SorvendProcess::foreground_config(config));
#endif
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/sample";
  ASSERT_TRUE(TestSupport::wait_until_described(port, url)) << server.log();

  // One stream to a UDP socket, one interleaved on its RTSP connection,
  // both playing when the signal comes.
  TestSupport::UdpReceiver udp;
  RawClient udp_client(port), tcp_client(port);
  const auto play = [&](RawClient& client, const std::string& transport) {
    auto reply = client.request("SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\nTransport: " + transport + "\r\n\r\n");
    ASSERT_EQ(reply.code, 200) << reply.reason;
    reply =
        client.request("PLAY " + url + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + reply.headers.get("session") + "\r\n\r\n");
    ASSERT_EQ(reply.code, 200) << reply.reason;
  };
  play(udp_client, "RTP/AVP;unicast;client_port=" + std::to_string(udp.port()));
  play(tcp_client, "RTP/AVP/TCP;unicast;interleaved=0-1");
  EXPECT_FALSE(udp.next().empty());
  char frame_start = 0;
  EXPECT_EQ(::recv(tcp_client.fd, &frame_start, 1, 0), 1);
  EXPECT_EQ(frame_start, '$');

  const int status = server.stop(60);
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status << "\n" << server.errors();
  EXPECT_EQ(WEXITSTATUS(status), 0) << server.errors();
  const std::string errors = server.errors();
  for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error", "WARNING: "})
    EXPECT_EQ(errors.find(report), std::string::npos) << errors;
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_NE(errors.find("AddressSanitizer exit stats"), std::string::npos) << errors;
#endif
  EXPECT_EQ(server.count(") stopped"), 2) << server.log();
  EXPECT_EQ(server.count("cancel"), 0) << server.log();
}

}  // namespace
