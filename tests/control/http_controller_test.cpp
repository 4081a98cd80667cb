// The progressive HTTP front end against a stream table kept in memory: the
// answers a raw client sees, and what the controller asks of the streams.
#include "control/http_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "control/fake_stream_access.h"
#include "control/http_fixture.h"
#include "support/free_port.h"
#include "support/wait.h"
#include "support/xml_text.h"

using namespace HTTPTest;
using ControlTest::FakeStreamAccess;
using Halvern::Streamer::HTTPController;
using Halvern::Streamer::StreamNotification;
using Halvern::Streamer::StreamRefusal;
using TestSupport::wait_until;

namespace {

const char* const GET_MOVIE = "GET /movie HTTP/1.1\r\nHost: x\r\n\r\n";

// Worker threads of the controller call into access while the test thread looks at it, so the
// helpers below read its records under access.mutex. The test thread itself delivers notifications
// and ticks, which lets a test check the state between the two.
class HTTPControllerTest : public ::testing::Test {
protected:
  void SetUp() override {
    config = TestSupport::parse_xml("<http><server address=\"127.0.0.1\" port=\"" +
                                    std::to_string(TestSupport::free_port(SOCK_STREAM)) + "\" timeout=\"10\"/></http>");
    controller = std::make_unique<HTTPController>(*config, access, nullptr);
    // A fatal failure in SetUp keeps the test body from running, so no client is pointed at a
    // controller that has no descriptor.
    ASSERT_NE(controller->fd, -1);
  }
  // The controller goes while access and config still exist. After a test that has already reset
  // it, this does nothing.
  void TearDown() override { controller.reset(); }

  int port() const { return controller->listening_endpoint().port; }
  std::size_t plays() {
    std::lock_guard<std::mutex> guard(access.mutex);
    return access.plays.size();
  }
  // A GET answered 200 whose worker now holds the connection for the
  // stream (it plays the stream once it waits); the stream's id.
  std::uint64_t held_stream(RawClient& client, const std::string& request = GET_MOVIE) {
    // Counted before the request goes out, so that the wait below is for this request's play and
    // not satisfied by an earlier one.
    const std::size_t before = plays();
    EXPECT_EQ(request_head(client, request).code, 200);
    EXPECT_TRUE(wait_until([&] { return plays() > before; }));
    // Taken only after the wait: plays() locks the same non-recursive mutex, and holding it across
    // wait_until would deadlock. The last play is this client's only as long as no other client
    // starts a stream meanwhile.
    std::lock_guard<std::mutex> guard(access.mutex);
    return access.plays.back().id;
  }
  // The descriptor the stream of a start writes to.
  int destination_fd(std::size_t start) {
    std::lock_guard<std::mutex> guard(access.mutex);
    return access.started.at(start).destinations.at(0).fd;
  }
  void notify(StreamNotification::Type type, std::uint64_t id) { controller->notify({type, id}); }

  std::unique_ptr<Torvex::XML::Element> config;
  // Declared before controller, which keeps a reference to it, and therefore destroyed after it.
  FakeStreamAccess access;
  std::unique_ptr<HTTPController> controller;
};

TEST_F(HTTPControllerTest, RequestsItCannotServeAreAnsweredWithoutAStream) {
  struct Case {
    const char* request;
    int code;
    const char* reason;
  };
  // The last two cases are one rule in two spellings: "%2e%2e" is ".." percent-encoded and has to
  // be refused like the plain form, although an accepted asset id is passed on undecoded.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 400, "Bad request - no asset"},
      {"GET /movie HTTP/1.0\r\n\r\n", 505, "HTTP Version not supported"},
      {"HEAD /movie HTTP/1.1\r\n\r\n", 501, "Not implemented"},
      {"POST /movie HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", 501, "Not implemented"},
      {"GET /a/../../etc/passwd HTTP/1.1\r\n\r\n", 400, "Bad request - bad asset"},
      {"GET /%2e%2e/etc/passwd HTTP/1.1\r\n\r\n", 400, "Bad request - bad asset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient client(port());
    Head head = request_head(client, c.request);
    EXPECT_EQ(head.version, "HTTP/1.1");
    EXPECT_EQ(head.code, c.code);
    EXPECT_EQ(head.reason, c.reason);
  }
  EXPECT_TRUE(access.started.empty());
}

TEST_F(HTTPControllerTest, RefusedStreamsMapToStatusCodesAndTheConnectionGoesOn) {
  struct Case {
    StreamRefusal refusal;
    int code;
    const char* reason;
  };
  const Case cases[] = {
      {StreamRefusal::NOT_FOUND, 404, "Not found"},
      {StreamRefusal::FORBIDDEN, 403, "Forbidden"},
      {StreamRefusal::TOO_MANY_STREAMS, 503, "Service Unavailable"},
      {StreamRefusal::NOT_ENOUGH_BANDWIDTH, 453, "Not Enough Bandwidth"},
      {StreamRefusal::INTERNAL_ERROR, 500, "Internal Server Error"},
  };
  // One client serves all the cases: a refusal that closed the connection would leave the next
  // request without an answer.
  RawClient client(port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Set before the request is sent, since the worker asks for the stream as soon as it has read
    // it.
    access.refusal = c.refusal;
    Head head = request_head(client, GET_MOVIE);
    EXPECT_EQ(head.code, c.code);
    EXPECT_EQ(head.reason, c.reason);
    EXPECT_FALSE(head.has("Transfer-Encoding"));
  }
  // The client is still connected here, so the count is of connections held for a stream, not of
  // open sockets.
  EXPECT_EQ(controller->connection_count(), 0u);
}

TEST_F(HTTPControllerTest, AStreamIsAnsweredWithAChunkedHeadAndPlaysOnlyAfterIt) {
  struct Case {
    const char* path;
    const char* asset;
  };
  // The leading slash, the query and the fragment are cut off, while escapes stay as sent:
  // "/dir/file.ts?x=1" asks for "dir/file.ts", "/a%20b" for "a%20b".
  const Case cases[] = {{"/dir/file.ts?x=1", "dir/file.ts"}, {"/a%20b", "a%20b"}, {"/movie#part", "movie"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RawClient client(port());
    const std::size_t before = plays();
    client.send(std::string("GET ") + c.path + " HTTP/1.1\r\n\r\n");
    Head head = parse_head(client.read_head());
    EXPECT_EQ(head.version, "HTTP/1.1");
    EXPECT_EQ(head.code, 200);
    const std::vector<std::string> names{"Server", "Date", "Transfer-Encoding", "Content-Type"};
    // Comparing the whole list makes an added, missing or reordered header fail. The value of Date
    // changes, so only its presence is checked.
    EXPECT_EQ(head.names(), names);
    EXPECT_EQ(head.get("Server"), "Halvern HTTP Streaming Server v3.1.6");
    EXPECT_EQ(head.get("Transfer-Encoding"), "chunked");
    EXPECT_EQ(head.get("Content-Type"), "video/MP2T");
    // Fatal, because without a new play the back() below would be an earlier case's play, or
    // undefined on an empty list.
    ASSERT_TRUE(wait_until([&] { return plays() > before; }));

    std::lock_guard<std::mutex> guard(access.mutex);
    const auto& request = access.started.back();
    EXPECT_EQ(request.asset_id, c.asset);
    EXPECT_EQ(request.controller, controller.get());
    EXPECT_EQ(request.stream_id, 0u);
    EXPECT_EQ(request.variant, 0u);
    EXPECT_EQ(request.output_id, "tcp");
    EXPECT_EQ(request.start_npt, 0.0);
    EXPECT_LT(request.end_npt, 0.0);
    EXPECT_EQ(request.flags, 0u);
    ASSERT_EQ(request.destinations.size(), 1u);
    EXPECT_EQ(request.destinations[0].address.host.get_dotted_quad(), "127.0.0.1");
    EXPECT_GE(request.destinations[0].fd, 0);
    const auto& play = access.plays.back();
    EXPECT_EQ(play.speed, 1.0);
    EXPECT_EQ(play.start, -1.0);
    EXPECT_EQ(play.end, -1.0);
  }
}

TEST_F(HTTPControllerTest, AnEndedStreamLeavesTheConnectionForTheNextRequest) {
  RawClient client(port());
  const std::uint64_t first = held_stream(client);
  const int fd = destination_fd(0);
  const int keep_alives = access.stream(first).keep_alives;
  controller->tick();
  EXPECT_EQ(access.stream(first).keep_alives, keep_alives + 1);

  // What the output's chunked filter would write, then its end.
  const std::string body = "5\r\nhello\r\n0\r\n\r\n";
  // Written before ENDED is notified, as the worker takes the connection back after that. The body
  // is one chunk of 5 bytes and the empty chunk that ends it, which is where read_through stops.
  write_all(fd, body);
  notify(StreamNotification::ENDED, first);
  EXPECT_EQ(read_through(client, "0\r\n\r\n"), body);
  EXPECT_TRUE(wait_until([&] { return controller->connection_count() == 0; }));

  // The stream is stopped by the tick, not by the notification.
  EXPECT_TRUE(access.stops().empty());
  const std::uint64_t second = held_stream(client);
  EXPECT_NE(second, first);
  // The same descriptor for both starts shows that the second stream runs on the connection of the
  // first.
  EXPECT_EQ(destination_fd(1), fd);
  controller->tick();
  // The tick stops only the ended stream; the second one is still held, hence the count of 1
  // below.
  EXPECT_EQ(access.stops(), std::vector<std::uint64_t>{first});
  EXPECT_EQ(controller->connection_count(), 1u);
}

TEST_F(HTTPControllerTest, AStreamThatBreaksReleasesTheWorkerAndClosesTheConnection) {
  struct Case {
    StreamNotification::Type type;
    bool stopped_by_tick;
  };
  // A failed stream still has to be stopped by the controller, on its next tick. One reported as
  // stopped already is, and must not be stopped again.
  for (const Case c : {Case{StreamNotification::FAILED, true}, Case{StreamNotification::STOPPED, false}}) {
    SCOPED_TRACE(StreamNotification::type_name(c.type));
    RawClient client(port());
    const std::uint64_t id = held_stream(client);
    notify(c.type, id);
    EXPECT_TRUE(client.closed_within(10000));
    controller->tick();
    const auto stops = access.stops();
    // The list of stops grows over both cases, so this counts the case's own id instead of
    // comparing the whole list.
    EXPECT_EQ(std::count(stops.begin(), stops.end(), id), c.stopped_by_tick ? 1 : 0);
    EXPECT_EQ(controller->connection_count(), 0u);
  }
}

TEST_F(HTTPControllerTest, NotificationsOfOtherStreamsAndOfStartsChangeNothing) {
  RawClient client(port());
  const std::uint64_t id = held_stream(client);
  notify(StreamNotification::ENDED, id + 1);
  notify(StreamNotification::FAILED, id + 2);
  notify(StreamNotification::STARTED, id);
  // Stops are made by the tick, so without it the empty list below would prove nothing.
  controller->tick();
  EXPECT_EQ(controller->connection_count(), 1u);
  EXPECT_TRUE(access.stops().empty());
  // The connection is expected to stay open, so the whole 50 ms are spent on each run; hence the
  // short wait.
  EXPECT_FALSE(client.closed_within(50));
}

// A stream may be stopped by someone else before it ever played.
class StoppedAtStart : public FakeStreamAccess {
public:
  // The notification arrives inside start_stream, before the caller has got the stream's id back
  // from it. A refused start notifies nothing.
  bool start_stream(const Halvern::Streamer::StreamRequest& request, Halvern::Streamer::StreamResult& result) override {
    if (!FakeStreamAccess::start_stream(request, result)) return false;
    stop_stream(result.stream_id);
    if (controller) controller->notify({StreamNotification::STOPPED, result.stream_id});
    return true;
  }
  // Not owned. It is set after construction because the controller needs the access first, and
  // before a client connects.
  HTTPController* controller = nullptr;
};

TEST(HTTPControllerEarlyStop, AStreamStoppedBeforeItPlayedClosesTheConnection) {
  auto config = TestSupport::parse_xml("<http><server address=\"127.0.0.1\" port=\"" +
                                       std::to_string(TestSupport::free_port(SOCK_STREAM)) + "\"/></http>");
  StoppedAtStart access;
  HTTPController controller(*config, access, nullptr);
  access.controller = &controller;
  RawClient client(controller.listening_endpoint().port);
  // The head is still a 200: the early stop shows only in the connection being closed.
  EXPECT_EQ(request_head(client, GET_MOVIE).code, 200);
  EXPECT_TRUE(client.closed_within(10000));
  EXPECT_TRUE(wait_until([&] { return controller.connection_count() == 0; }));
}

TEST_F(HTTPControllerTest, DestructionReleasesAWorkerThatWaitsForItsStream) {
  RawClient client(port());
  // Called for its wait, not for the id: once it returns, the worker holds the connection for the
  // stream.
  held_stream(client);
  // No notification is sent, so the destructor alone has to wake the worker.
  controller.reset();
  EXPECT_TRUE(client.closed_within(10000));
}

}  // namespace
