#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "control/rtsp_fixture.h"
#include "foundation/text/numbers.h"
#include "support/wait.h"

using Halvern::Streamer::StreamNotification;
using namespace RTSPTest;
using TestSupport::wait_until;

namespace {

// Output locks that really exclude, as the stream manager's do.
class ExclusiveLockAccess : public FakeStreamAccess {
public:
  void lock_stream(std::uint64_t id) override {
    FakeStreamAccess::lock_stream(id);
    if (!running(id)) return;
    output(id).lock();
    std::lock_guard<std::mutex> guard(outputs_mutex);
    held.insert(id);
  }
  void unlock_stream(std::uint64_t id) override {
    {
      std::lock_guard<std::mutex> guard(outputs_mutex);
      if (!held.erase(id)) return;
    }
    output(id).unlock();
    FakeStreamAccess::unlock_stream(id);
  }

private:
  std::mutex& output(std::uint64_t id) {
    std::lock_guard<std::mutex> guard(outputs_mutex);
    auto& slot = outputs[id];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
  }
  std::mutex outputs_mutex;
  std::map<std::uint64_t, std::unique_ptr<std::mutex>> outputs;
  std::set<std::uint64_t> held;
};

// A client that sends requests and reads no reply leaves its worker stuck
// in a reply write, with the output locks of its streams held; the stream's
// end must still not keep the main thread waiting for that write.
TEST(RTSPAnnounce, StreamEndDoesNotWaitForAReplyStuckOnASlowClient) {
  auto config = parse_xml(
      controller_xml(std::string(default_body) + "<sessions><announce header=\"x-notice\" value=\"end\"/></sessions>",
                     "timeout=\"60\""));
  ExclusiveLockAccess access;
  Halvern::Streamer::RTSPController controller(*config, access);
  RawClient client(controller.listening_endpoint().port);
  int small = 4096;
  ::setsockopt(client.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto reply = client.request(
      "SETUP rtsp://h/movie RTSP/1.0\r\nCSeq: 1\r\n"
      "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n");
  ASSERT_EQ(reply.code, 200);
  std::uint64_t id = Torvex::Text::xtoi64(reply.headers.get("session"));

  // Each reply echoes the long CSeq. The worker is stuck once it has taken
  // no output lock for a while with requests still waiting.
  const std::string request = "OPTIONS * RTSP/1.0\r\nCSeq: " + std::string(7000, '1') + "\r\n\r\n";
  ::fcntl(client.fd, F_SETFL, ::fcntl(client.fd, F_GETFL) | O_NONBLOCK);
  std::size_t offset = 0;
  for (int before = -1; before != access.locks_of(id);) {
    for (;;) {
      ssize_t n = ::send(client.fd, request.data() + offset, request.size() - offset, MSG_NOSIGNAL);
      if (n <= 0) break;
      offset = (offset + static_cast<std::size_t>(n)) % request.size();
    }
    before = access.locks_of(id);
    ::poll(nullptr, 0, 300);
  }

  std::atomic<bool> done{false};
  std::thread main_thread([&] {
    controller.notify({StreamNotification::ENDED, id});
    done = true;
  });
  EXPECT_TRUE(wait_until([&] { return done.load(); }, 5));

  client.close();
  main_thread.join();
}

}  // namespace
