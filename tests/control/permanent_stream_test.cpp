// sorvend as a real process streaming permanent streams to UDP sockets.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/command.h"
#include "support/sample_stream.h"
#include "support/sorvend_process.h"
#include "support/temp_dir.h"
#include "support/udp_receiver.h"
#include "support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using TestSupport::SorvendProcess;

constexpr int SAMPLE_RATE = TestSupport::sample_mux_rate;

// A UDP socket on 127.0.0.1 that counts what arrives and keeps the first
// `keep` bytes.
class UdpSink {
  TestSupport::UdpReceiver receiver;  // first, for the port

public:
  explicit UdpSink(std::size_t keep_ = 1 << 20) : keep(keep_) {
    timeval tv{0, 50000};
    ::setsockopt(receiver.socket.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    reader = std::thread([this] { receive(); });
  }
  ~UdpSink() {
    done = true;
    reader.join();
  }

  const int port = receiver.port();
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> datagrams{0};
  // Seconds on the steady clock at which the first datagram arrived.
  std::atomic<double> first_at{0};

  std::string kept() {
    std::lock_guard<std::mutex> guard(mutex);
    return data;
  }
  // The rate over `seconds` from the first datagram that arrives after this
  // call, by the kernel's arrival stamps: the bytes between the least
  // delayed datagram (against `nominal` bit/s) of the first second and that
  // of the last, over the time between them. A sender the machine holds
  // back sends late and then catches up, never early, so only a stall
  // through a whole second at either end moves the figure; a reader thread
  // held back moves nothing. -1 when the stream stalls for good.
  double measure(double seconds, double nominal) {
    const std::size_t from = arrival_count();
    if (!TestSupport::wait_until([&] { return arrival_count() > from; }, 20)) return -1;
    const double start = arrival(from).first;
    if (!TestSupport::wait_until([&] { return arrival(arrival_count() - 1).first >= start + seconds; }, seconds + 20))
      return -1;
    struct Least {
      double delay = 1e300, at = 0, bytes = 0;
    } first, last;
    double before = 0;  // bytes before the datagram
    for (std::size_t i = from;; ++i) {
      const auto [at, size] = arrival(i);
      if (at >= start + seconds) break;
      const double delay = at - before * 8 / nominal;
      Least& least = at < start + 1 ? first : last;
      if ((at < start + 1 || at >= start + seconds - 1) && delay < least.delay) least = {delay, at, before};
      before += static_cast<double>(size);
    }
    return (last.bytes - first.bytes) * 8 / (last.at - first.at);
  }
  static double now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }
  // Waits until the reader has twice found nothing to read after this call:
  // once the sender has gone, everything it sent has then been counted,
  // however far a busy machine held the reader back. A stream still
  // flowing never leaves it a wait without data, so this fails.
  bool drained() {
    const uint64_t seen = empty_waits;
    return TestSupport::wait_until([&] { return empty_waits >= seen + 2; }, 20);
  }

private:
  void receive() {
    while (!done) {
      const TestSupport::UdpReceiver::Stamped datagram = receiver.take_stamped(true);
      if (datagram.timed_out) ++empty_waits;
      if (datagram.data.empty()) continue;
      const std::size_t n = datagram.data.size();
      if (datagrams++ == 0) first_at = now();
      bytes += n;
      std::lock_guard<std::mutex> guard(mutex);
      arrivals.emplace_back(datagram.arrived, n);
      if (data.size() < keep) data.append(datagram.data, 0, std::min(n, keep - data.size()));
    }
  }

  std::size_t arrival_count() {
    std::lock_guard<std::mutex> guard(mutex);
    return arrivals.size();
  }
  std::pair<double, std::size_t> arrival(std::size_t i) {
    std::lock_guard<std::mutex> guard(mutex);
    return arrivals.at(i);
  }

  std::size_t keep;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> empty_waits{0};  // receive time-outs with nothing read
  std::mutex mutex;
  std::string data;
  std::vector<std::pair<double, std::size_t>> arrivals;  // kernel arrival time and size of each datagram
  std::thread reader;
};

class PermanentStreamTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    media = new TestSupport::TempDir;
    std::string sample = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2);
    media->write("directory.xml",
                 "<directory><assets>"
                 "<asset id=\"sample\" file=\"" +
                     sample + "\" rate=\"" + std::to_string(SAMPLE_RATE) +
                     "\"/>"
                     "</assets><playlists>"
                     "<playlist id=\"looped\" loop=\"yes\"><content>sample</content></playlist>"
                     "</playlists></directory>");
  }
  static void TearDownTestSuite() {
    delete media;
    media = nullptr;
  }

  // The streams file as a list of (id, port) streams of the looped sample.
  void write_streams(const std::vector<std::pair<std::string, int>>& streams) {
    std::string text = "<streams>\n";
    for (auto& [id, port] : streams) text += stream(id, "looped", port);
    text += "</streams>\n";
    // Replace in one step, so that a reload never reads half a file.
    sorvend.dir().write("streams.tmp", text);
    ::rename((sorvend.dir() / "streams.tmp").c_str(), (sorvend.dir() / "streams/demo.xml").c_str());
  }

  // One stream element of the looped sample.
  static std::string stream(const std::string& id, const std::string& content, int port) {
    return "  <stream id=\"" + id + "\" content=\"" + content +
           "\" output=\"udp\">"
           "<destination address=\"127.0.0.1\" port=\"" +
           std::to_string(port) + "\"/></stream>\n";
  }

  // Starts sorvend on a streams file of the looped sample.
  void start_streams(const std::vector<std::pair<std::string, int>>& streams) {
    write_streams(streams);
    sorvend.start(SorvendProcess::foreground_config(config_body()));
  }
  // Rewrites the streams file and has sorvend re-read it.
  void reload_streams(const std::vector<std::pair<std::string, int>>& streams) {
    write_streams(streams);
    ASSERT_TRUE(sorvend.signal(SIGHUP));
  }
  // Waits until every sink has received something.
  static bool receiving(std::initializer_list<const UdpSink*> sinks) {
    return TestSupport::wait_until(
        [&] { return std::all_of(sinks.begin(), sinks.end(), [](const UdpSink* s) { return s->datagrams > 0; }); }, 20);
  }

  void SetUp() override { ::mkdir((sorvend.dir() / "streams").c_str(), 0755); }

  std::string config_body(const std::string& more_searches = "") {
    return "  <groups><group><threads min=\"1\" max=\"4\"/></group></groups>\n"
           "  <inputs><file><direct read=\"no\"/></file></inputs>\n"
           "  <outputs><udp id=\"udp\"/></outputs>\n"
           "  <directory><config-files><search directory=\"" +
           media->path() +
           "/\" pattern=\"*.xml\"/>"
           "</config-files></directory>\n"
           "  <controllers><permanent>" +
           more_searches + "<search directory=\"" + (sorvend.dir() / "streams") +
           "\" pattern=\"*.xml\"/></permanent></controllers>\n";
  }

  static inline TestSupport::TempDir* media = nullptr;
  SorvendProcess sorvend{TestSupport::sorvend_program()};
};

TEST_F(PermanentStreamTest, StreamReachesUdpAtTheAssetRateAndFfprobeReadsIt) {
  UdpSink sink;
  start_streams({{"one", sink.port}});
  ASSERT_TRUE(receiving({&sink})) << sorvend.log();
  // Measured once the stream is flowing.
  const double rate = sink.measure(6, SAMPLE_RATE);
  std::cout << "The stream came at " << rate << " bit/s\n";
  EXPECT_NEAR(rate, SAMPLE_RATE, SAMPLE_RATE * 0.02);

  std::string captured = sorvend.dir().write("captured.ts", sink.kept());
  std::string output;
  ASSERT_EQ(
      TestSupport::run_command("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + captured, output), 0)
      << output;
  EXPECT_NE(output.find("mpeg2video"), std::string::npos) << output;

  EXPECT_EQ(WEXITSTATUS(sorvend.stop()), 0);
}

TEST_F(PermanentStreamTest, HangUpRereadsTheStreamFiles) {
  UdpSink kept_sink, removed_sink, added_sink;
  start_streams({{"kept", kept_sink.port}, {"removed", removed_sink.port}});
  ASSERT_TRUE(receiving({&kept_sink, &removed_sink})) << sorvend.log();

  reload_streams({{"kept", kept_sink.port}, {"added", added_sink.port}});
  ASSERT_TRUE(sorvend.wait_for("Permanent stream 'removed' has been deleted - stopping")) << sorvend.log();
  ASSERT_TRUE(receiving({&added_sink})) << sorvend.log();
  EXPECT_EQ(sorvend.count("Permanent stream 'kept' hasn't changed - leaving alone"), 1) << sorvend.log();
  EXPECT_EQ(sorvend.count("Starting permanent stream kept on looped"), 1);

  // The removed stream falls silent once its queued data is gone; the kept
  // one goes on.
  ASSERT_TRUE(TestSupport::wait_until([&] { return sorvend.count(") stopped\n") == 1; })) << sorvend.log();
  ASSERT_TRUE(removed_sink.drained());
  const uint64_t removed_before = removed_sink.bytes, kept_before = kept_sink.bytes;
  EXPECT_TRUE(TestSupport::wait_until([&] { return kept_sink.bytes > kept_before; }, 20));
  ASSERT_TRUE(removed_sink.drained());
  EXPECT_EQ(removed_sink.bytes, removed_before);
}

TEST_F(PermanentStreamTest, TerminateStopsEveryStreamAndExitsCleanly) {
  UdpSink first, second;
  start_streams({{"first", first.port}, {"second", second.port}});
  ASSERT_TRUE(receiving({&first, &second})) << sorvend.log();

  int status = sorvend.stop();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << sorvend.errors();
  EXPECT_EQ(WEXITSTATUS(status), 0) << sorvend.errors();
  EXPECT_EQ(sorvend.errors(), "");
  EXPECT_EQ(sorvend.count(") stopped\n"), 2) << sorvend.log();

  // Nothing left behind goes on sending.
  ASSERT_TRUE(first.drained() && second.drained());
  const uint64_t first_after = first.bytes, second_after = second.bytes;
  ASSERT_TRUE(first.drained() && second.drained());
  EXPECT_EQ(first.bytes, first_after);
  EXPECT_EQ(second.bytes, second_after);
}

// A reload starts its streams on several threads; a SIGTERM that comes
// meanwhile ends the process once they have started, with every stream
// stopped and nothing leaked.
TEST_F(PermanentStreamTest, TerminateDuringAReloadOfManyStreamsEndsCleanly) {
  UdpSink sink;
  start_streams({});
  ASSERT_TRUE(sorvend.wait_for("Server dynamic state configured")) << sorvend.log();
  std::vector<std::pair<std::string, int>> many;
  for (int i = 0; i < 12; ++i) many.emplace_back("s" + std::to_string(i), sink.port);
  reload_streams(many);
  ASSERT_TRUE(sorvend.wait_for("Starting permanent stream")) << sorvend.log();

  int status = sorvend.stop();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << sorvend.errors();
  EXPECT_EQ(WEXITSTATUS(status), 0) << sorvend.errors();
  EXPECT_EQ(sorvend.errors(), "");
  ASSERT_TRUE(sink.drained());
  const uint64_t after = sink.bytes;
  ASSERT_TRUE(sink.drained());
  EXPECT_EQ(sink.bytes, after);
}

TEST_F(PermanentStreamTest, BadSearchEntriesAreSkippedAndFailedStartsRetried) {
  UdpSink sink;
  std::string not_a_directory = sorvend.dir().write("plain-file", "");
  std::string body = config_body("<search directory=\"" + (sorvend.dir() / "gone") + "\"/><search directory=\"" +
                                 not_a_directory + "\"/>");
  std::string other = sorvend.dir().write("streams/a.xml", "<directory/>");
  sorvend.dir().write("streams/b.xml", "<streams>" + stream("good", "looped", sink.port) +
                                           stream("bad", "no-such-asset", sink.port) + "</streams>");
  sorvend.start(SorvendProcess::foreground_config(body));

  ASSERT_TRUE(receiving({&sink})) << sorvend.log();
  for (const std::string& line :
       {"Permanent stream search directory '" + (sorvend.dir() / "gone") + "' does not exist - ignored",
        "Permanent stream search directory '" + not_a_directory + "' is not a directory - ignored",
        "File '" + other + "' is not a <streams> file",
        std::string("Can't start permanent stream on no-such-asset: Not found")}) {
    // The good stream may flow before the reload has logged the rest.
    EXPECT_TRUE(sorvend.wait_for(line)) << line << "\n" << sorvend.log();
    EXPECT_EQ(sorvend.count(line), 1) << line << "\n" << sorvend.log();
  }

  ASSERT_TRUE(sorvend.signal(SIGHUP));
  ASSERT_TRUE(TestSupport::wait_until([&] {
    return sorvend.count("Can't start permanent stream on no-such-asset: Not found") == 2;
  })) << sorvend.log();
  EXPECT_TRUE(sorvend.wait_for("Permanent stream 'good' hasn't changed - leaving alone")) << sorvend.log();
}

TEST_F(PermanentStreamTest, ChangedStreamIsRestartedAlone) {
  UdpSink steady, before, after;
  start_streams({{"steady", steady.port}, {"moving", before.port}});
  ASSERT_TRUE(receiving({&steady, &before})) << sorvend.log();

  reload_streams({{"steady", steady.port}, {"moving", after.port}});
  ASSERT_TRUE(receiving({&after})) << sorvend.log();
  EXPECT_EQ(sorvend.count("Permanent stream 'moving' has changed - stopping the old one"), 1) << sorvend.log();
  EXPECT_EQ(sorvend.count("Starting permanent stream moving on looped"), 2);
  EXPECT_EQ(sorvend.count("Starting permanent stream steady on looped"), 1);
}

TEST_F(PermanentStreamTest, ChangedAssetRestartsTheStream) {
  UdpSink sink;
  std::string sample = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2);
  auto write_directory = [&](int copies) {
    std::string text = "<directory><assets><asset id=\"clip\" file=\"" + sample + "\" rate=\"" +
                       std::to_string(SAMPLE_RATE) + "\"/></assets><playlists><playlist id=\"mine\" loop=\"yes\">";
    for (int i = 0; i < copies; ++i) text += "<content>clip</content>";
    sorvend.dir().write("assets/mine.xml", text + "</playlist></playlists></directory>");
  };
  ::mkdir((sorvend.dir() / "assets").c_str(), 0755);
  write_directory(1);
  sorvend.dir().write("streams/mine.xml", "<streams>" + stream("p", "mine", sink.port) + "</streams>");
  std::string body = config_body();
  body.replace(body.find("</config-files>"), 0,
               "<search directory=\"" + (sorvend.dir() / "assets") + "/\" pattern=\"*.xml\"/>");
  sorvend.start(SorvendProcess::foreground_config(body));
  ASSERT_TRUE(receiving({&sink})) << sorvend.log();

  write_directory(2);
  ASSERT_TRUE(sorvend.signal(SIGHUP));
  ASSERT_TRUE(sorvend.wait_for("Permanent stream 'p' has changed - stopping the old one")) << sorvend.log();
  ASSERT_TRUE(TestSupport::wait_until([&] { return sorvend.count("Starting permanent stream p on mine") == 2; }))
      << sorvend.log();
}

}  // namespace
