// Stream ends announced on the bus, against a real sorvend: 2,000 permanent
// streams of a clip a few hundredths of a second long, started by the
// reload that the server runs on its main thread as it starts, play to
// their end meanwhile; the main thread's first pass after it announces all
// of their ends, to a bus server that reads 500 frames a second. Every end
// reaches the bus, and the main thread never waits for it: a stream
// unrelated to them keeps its pace. (How many announcements wait in
// sorvend's own queue depends on how fast its main thread is: the kernel's
// socket buffers take a few thousand. The bus client's own tests drive its
// queue past its limits.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "messaging/tessel/message.h"
#include "support/bus_server.h"
#include "support/child_process.h"
#include "support/sample_stream.h"
#include "support/sorvend_process.h"
#include "support/udp_receiver.h"
#include "support/wait.h"

// Named: the test sources are compiled several to a unit.
namespace BusNotificationsTest {
namespace {

constexpr int short_streams = 2000;
constexpr double bus_rate = 500;  // frames the bus server reads a second
// Seconds without a datagram of the unrelated stream. The bus takes 8 s to
// read the starts and ends: a main thread that waited for it would leave the
// stream, whose buffers hold about a second, without data for most of that.
// Announcing 2,000 ends takes the main thread a second or two of its own,
// and a few on a busy machine (3.4 s was seen beside eight busy loops).
constexpr double loose_gap = 5;
// Packets of the short clip: 50 are 75 ms at the sample's rate.
constexpr std::size_t clip_packets = 50;
double wall_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

class BusNotificationsSorvend : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string sample = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2);
    ASSERT_FALSE(sample.empty());
    const TestSupport::TempDir& dir = server.dir();
    const std::string clip = dir.write("clip.ts", TestSupport::read_file(sample).substr(0, clip_packets * 188));
    const std::string rate = std::to_string(TestSupport::sample_mux_rate);
    dir.write("directory.xml", "<directory><assets><asset id='short' file='" + clip + "' rate='" + rate +
                                   "'/><asset id='steady' file='" + sample + "' rate='" + rate +
                                   "'/></assets><playlists><playlist id='looped' loop='yes'><content>steady</content>"
                                   "</playlist></playlists></directory>\n");
    ::mkdir((dir / "streams").c_str(), 0755);
    dir.write("streams/steady.xml", "<streams>" + stream("steady", "looped", "steady", receiver.port()) + "</streams>");
    std::string many = "<streams>\n";
    for (int i = 0; i < short_streams; i++)
      many += stream("short-" + std::to_string(i), "short", "short", unread.port());
    dir.write("streams/short.xml", many + "</streams>\n");
    bus.set_silent(true);
    bus.set_read_rate(bus_rate);

    std::string config = TestSupport::SorvendProcess::foreground_config(
        "  <groups>\n"
        "    <group id='short'><threads min='1' max='4'/><buffer size='16384'/></group>\n"
        "    <group id='steady'><threads min='1' max='1'/><buffer size='65536'/></group>\n"
        "  </groups>\n"
        "  <inputs><file><direct read='no'/></file></inputs>\n"
        "  <outputs>\n"
        "    <udp id='short'><group id='short'/></udp>\n"
        "    <udp id='steady'><group id='steady'/></udp>\n"
        "  </outputs>\n"
        "  <directory><config-files><search directory='" +
        dir / "" +
        "' pattern='directory.xml'/></config-files></directory>\n"
        "  <controllers>\n"
        "    <permanent><search directory='" +
        dir / "streams" +
        "' pattern='*.xml'/></permanent>\n"
        "    <soap><tessel><server host='127.0.0.1' port='" +
        std::to_string(bus.port()) +
        "'/><notifications enabled='yes'/></tessel></soap>\n"
        "  </controllers>\n");
    // Thousands of streams: their Detail lines would be most of the run.
    // Every refused start is counted.
    const std::string log_element = "<log level=\"3\"/>";
    config.replace(config.find(log_element), log_element.size(), "<log level='2' similar-per-second='0'/>");
    server.start(config);
  }

  void TearDown() override {
    if (HasFailure()) {
      const std::string log = server.log();
      std::cerr << "sorvend log (end):\n" << log.substr(log.size() > 20000 ? log.size() - 20000 : 0) << std::endl;
    }
  }

  static std::string stream(const std::string& id, const std::string& content, const std::string& output, int port) {
    return "<stream id='" + id + "' content='" + content + "' output='" + output +
           "'><destination address='127.0.0.1' port='" + std::to_string(port) + "'/></stream>\n";
  }

  // Reads the announcements that came since the last call: the stream ids
  // of each event of each asset.
  void take_announcements() {
    for (const Torvex::Tube::Message& frame : bus.frames(seen)) {
      ++seen;
      Torvex::Tessel::Message message(frame.data);
      const Torvex::XML::Element& body = message.get_body();
      announced[body.get_attr("asset") + " " + body.get_attr("event")].insert(body.get_attr("id"));
      events[body.get_attr("id")] += " " + body.get_attr("event");
    }
  }
  std::size_t count(const std::string& asset, const std::string& event) {
    take_announcements();
    return announced[asset + " " + event].size();
  }

  TestSupport::UdpReceiver receiver;  // the unrelated stream's
  // The short streams': nobody reads it, and the kernel drops what does not
  // fit.
  TestSupport::UdpReceiver unread;
  TestSupport::BusServer bus;
  TestSupport::SorvendProcess server{TestSupport::sorvend_program()};
  std::size_t seen = 0;
  std::map<std::string, std::set<std::string>> announced;  // "<asset> <event>" -> stream ids
  std::map<std::string, std::string> events;               // stream id -> its events, in order
};

TEST_F(BusNotificationsSorvend, EveryEndOfABurstReachesASlowBusAndNoStreamWaitsForIt) {
  std::atomic<bool> watching{true};
  std::mutex arrivals_mutex;
  std::vector<double> arrivals;  // seconds on the real-time clock, the kernel's stamps
  std::thread watcher([&] {
    while (watching) {
      const TestSupport::UdpReceiver::Stamped datagram = receiver.take_stamped(true);
      std::lock_guard<std::mutex> guard(arrivals_mutex);
      if (!datagram.data.empty()) arrivals.push_back(datagram.arrived);
    }
  });
  struct Stop {
    std::atomic<bool>& watching;
    std::thread& watcher;
    ~Stop() {
      watching = false;
      watcher.join();
    }
  } stop{watching, watcher};
  const auto received = [&] {
    std::lock_guard<std::mutex> guard(arrivals_mutex);
    return arrivals.size();
  };
  // The reload that starts them all holds the main thread, which reads for
  // every stream: the unrelated stream may pause until it has ended.
  ASSERT_TRUE(server.wait_for("Server dynamic state configured", 120));
  const double reloaded = wall_now();
  ASSERT_TRUE(TestSupport::wait_until([&] { return received() > 10; }, 60)) << "the unrelated stream does not flow";

  // A stream thread that a busy machine holds back may refuse a start; the
  // others start, and each is announced as it starts and as it ends: twice
  // as many frames as streams, at the bus's pace.
  const std::size_t started =
      short_streams - static_cast<std::size_t>(server.count("Can't start permanent stream on short"));
  const double reading = 2 * short_streams / bus_rate;
  ASSERT_TRUE(TestSupport::wait_until([&] { return count("short", "ended") == started; }, 120 + reading))
      << count("short", "ended") << " of " << started << " ends announced" << [&] {
           std::string missing;
           for (const std::string& id : announced["short started"])
             if (!announced["short ended"].count(id)) missing += "; " + id + ":" + events[id];
           return missing;
         }();
  const double done = wall_now();
  EXPECT_EQ(count("short", "started"), started);
  EXPECT_EQ(count("short", "failed"), 0u);
  EXPECT_EQ(server.count("dropping frames"), 0);
  EXPECT_EQ(server.count(" dropped over "), 0);
  if (started < short_streams) std::cout << short_streams - started << " starts refused on a busy machine\n";

  double widest = 0;
  {
    std::lock_guard<std::mutex> guard(arrivals_mutex);
    for (std::size_t k = 1; k < arrivals.size(); ++k)
      if (arrivals[k - 1] >= reloaded && arrivals[k - 1] < done)
        widest = std::max(widest, arrivals[k] - arrivals[k - 1]);
    // A stream that stopped for good has no datagram after its gap.
    if (!arrivals.empty() && arrivals.back() < done) widest = std::max(widest, done - arrivals.back());
  }
  std::cout << started << " streams' starts and ends reached a bus reading " << bus_rate << " frames a second "
            << done - reloaded << " s after the reload that started them; the unrelated "
            << "stream's widest gap between datagrams meanwhile: " << widest * 1000 << " ms\n";
  EXPECT_LT(widest, loose_gap) << "s without a datagram of the unrelated stream";

  // A bound on a hang: under ThreadSanitizer, beside the whole suite and
  // eight busy loops, the server had not stopped its 2,000 streams in 60 s.
  const int status = server.stop(180);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace BusNotificationsTest
