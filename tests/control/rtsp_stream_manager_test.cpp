// The controller on a real stream manager: the locks it takes from a
// notification under the stream table's read lock, and the streams it
// starts, steers and stops.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "control/rtsp_fixture.h"
#include "control/stream_manager_access.h"
#include "core/stream_manager.h"
#include "foundation/init/new_factory.h"
#include "foundation/text/numbers.h"
#include "support/fake_io.h"
#include "support/wait.h"

using namespace Halvern::Streamer;
using namespace RTSPTest;
using TestSupport::wait_until;

namespace {

constexpr int RATE = 1504000;

// Both outputs share the group "live"; they differ in on-connection, which marks the one whose
// stream is bound to the client's RTSP connection.
const char* const CONFIG = R"(<sorvend>
  <streams><keepalive timeout="60"/></streams>
  <groups><group id="live"><buffer size="65536"/></group></groups>
  <inputs><fake-input id="file"/></inputs>
  <outputs>
    <fake id="live"><group id="live"/></fake>
    <fake id="interleaved" on-connection="yes"><group id="live"/></fake>
  </outputs>
</sorvend>)";

// Each map's output must be the id of an output in CONFIG. So a SETUP with RTP/AVP/TCP gets
// "interleaved", and one with RTP/AVP gets "live".
const char* const CONTROLLER_BODY = R"(
  <sessions><announce header="x-notice" value="ended"/></sessions>
  <transports>
    <map transport="RTP/AVP" output="live"/>
    <map transport="RTP/AVP/TCP" output="interleaved"/>
  </transports>)";

Torvex::Init::NewFactory<Input, TestSupport::FakeInput, Torvex::XML::Element&> input_factory;
Torvex::Init::NewFactory<Output, TestSupport::FakeOutput, Torvex::XML::Element&> output_factory;

// Hands every notification on to the controller, as the server does.
class ControllerHost : public TestSupport::FakeHost {
public:
  using FakeHost::FakeHost;
  // The pointer is loaded once into a local, so a TearDown that clears it between the test and the
  // call can't turn the call into one on null.
  void notify_controllers(const StreamNotification& notification) override {
    FakeHost::notify_controllers(notification);
    if (StreamController* target = controller.load()) target->notify(notification);
  }
  std::atomic<StreamController*> controller{nullptr};
};

Playlist playlist_of(const PlaylistItem& item) {
  Playlist playlist;
  playlist.id = item.id;
  playlist.items = {item};
  return playlist;
}

class RTSPOnStreamManager : public ::testing::Test {
protected:
  // The order matters: factories, media and assets are in place before the manager is built, the
  // controller is built on the manager's access object, and the service thread starts last, when
  // all it can reach exists.
  void SetUp() override {
    StreamManager::input_registry.add("fake-input", &input_factory);
    StreamManager::output_registry.add("fake", &output_factory);
    TestSupport::FakeMedia::current = &media;
    AssetInfo movie;
    movie.variants = {playlist_of(TestSupport::fake_item("m", 10, RATE))};
    host.assets["movie"] = movie;
    AssetInfo brief;
    // At 0.05 seconds this ends within a few passes of the 10 ms service loop, so a test can wait
    // for its end.
    brief.variants = {playlist_of(TestSupport::fake_item("b", 0.05, RATE))};
    host.assets["brief"] = brief;
    manager = std::make_unique<StreamManager>(host);
    manager->configure_groups();
    access = std::make_unique<StreamManagerAccess>(*manager);
    config = parse_xml(controller_xml(CONTROLLER_BODY));
    controller = std::make_unique<RTSPController>(*config, *access);
    host.controller = controller.get();
    main_loop = std::thread([this] {
      while (running) {
        manager->service();
        usleep(10000);
      }
    });
  }
  // The loop thread is joined first because it calls into the manager, and because destroying a
  // std::thread that is still joinable ends the process.
  void TearDown() override {
    running = false;
    main_loop.join();
    // The streams first: until the manager has shut down, the reaper may
    // be inside a notification of the controller it took from the host.
    manager->shutdown();
    host.controller = nullptr;
    // The controller reaches the manager through access, so it goes first.
    controller.reset();
    manager.reset();
    TestSupport::FakeMedia::current = nullptr;
  }

  // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns a
  // value. After a failed SETUP the test runs on with whatever session header came back.
  std::string setup(RawClient& client, const std::string& asset, const std::string& transport) {
    auto reply = client.request("SETUP rtsp://h/" + asset + " RTSP/1.0\r\nTransport: " + transport + "\r\n\r\n");
    EXPECT_EQ(reply.code, 200) << reply.reason;
    return reply.headers.get("session");
  }
  // The URL names "movie" even for a session on "brief": the Session header picks the stream.
  // Header lines in `more` must end with their own CRLF, as the last one added here is the blank
  // line that closes the head.
  Torvex::Web::HTTPMessage request(RawClient& client, const std::string& method, const std::string& session,
                                   const std::string& more = "") {
    return client.request(method + " rtsp://h/movie RTSP/1.0\r\nSession: " + session + "\r\n" + more + "\r\n");
  }
  bool live(const std::string& session) { return manager->keep_alive(Torvex::Text::xtoi64(session)); }

  TestSupport::FakeMedia media;
  ControllerHost host{CONFIG};
  std::unique_ptr<StreamManager> manager;
  std::unique_ptr<StreamManagerAccess> access;
  std::unique_ptr<Torvex::XML::Element> config;
  std::unique_ptr<RTSPController> controller;
  std::atomic<bool> running{true};
  std::thread main_loop;
};

TEST_F(RTSPOnStreamManager, SessionPlaysSeeksAndTearsDown) {
  RawClient client(controller->listening_endpoint().port);
  std::string session = setup(client, "movie", "RTP/AVP;unicast;client_port=5000-5001");
  ASSERT_TRUE(live(session));
  // The open range "2-" comes back closed with the asset's length, 10 seconds.
  EXPECT_EQ(request(client, "PLAY", session, "Range: npt=2-\r\n").headers.get("range"), "npt=2-10");
  // The body "duration" is exactly 8 bytes; the CRLF that request() appends falls after it.
  auto reply = request(client, "GET_PARAMETER", session, "Content-Length: 8\r\n\r\nduration");
  EXPECT_EQ(reply.body, "duration: 10\r\n");
  EXPECT_EQ(request(client, "TEARDOWN", session).code, 200);
  EXPECT_FALSE(live(session));
  EXPECT_EQ(request(client, "PLAY", session).code, 454);
}

TEST_F(RTSPOnStreamManager, StreamEndIsAnnouncedFromTheServicePass) {
  RawClient client(controller->listening_endpoint().port);
  std::string session = setup(client, "brief", "RTP/AVP/TCP;unicast;interleaved=0-1");
  request(client, "PLAY", session);
  Torvex::Web::HTTPMessage announce;
  // request() has already taken the PLAY reply, so the next message on the connection is the
  // server's own.
  ASSERT_TRUE(client.read(announce));
  EXPECT_EQ(announce.method, "ANNOUNCE");
  EXPECT_EQ(announce.headers.get("session"), session);
  // Still in the table until it is stopped; the next request is served.
  EXPECT_EQ(request(client, "GET_PARAMETER", session).code, 200);
}

// Both streams are set up on one connection and neither is played, so only the transport can
// decide which one outlives it. The inner block ends the client's life.
TEST_F(RTSPOnStreamManager, InterleavedStreamStopsWhenItsConnectionCloses) {
  std::string udp, tcp;
  {
    RawClient client(controller->listening_endpoint().port);
    udp = setup(client, "movie", "RTP/AVP;unicast;client_port=5000-5001");
    tcp = setup(client, "movie", "RTP/AVP/TCP;unicast;interleaved=0-1");
  }
  // The server notices the close on its own time, hence the wait. The UDP stream is checked after
  // that, once the disconnect has taken effect.
  EXPECT_TRUE(wait_until([&] { return !live(tcp); }));
  EXPECT_TRUE(live(udp));
}

}  // namespace
