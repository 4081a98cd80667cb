// Indexes that cannot time their file, as a real sorvend plays them: a clip
// so short that it has one PCR (its index, made by tsindexer, has no time
// at all), and a file whose index points past its end (made for another
// file, or damaged). Each plays as the same file without an index does,
// once and looped; the index past its file is named.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/sample_stream.h"
#include "support/sorvend_process.h"
#include "support/ts_packets.h"
#include "support/udp_receiver.h"

// Named: the test sources are compiled several to a unit.
namespace IndexFitTest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int SHORT_RATE = 1500000;  // the short clip's mux rate, stated for it

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// 40 ms of MPEG-2 with one PCR.
std::string short_clip() {
  return TestSupport::made_once("index-fit-one-pcr.ts", [](const std::string& path) {
    return "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 0.04 "
           "-c:v mpeg2video -g 1 -b:v 1000k -muxrate " +
           std::to_string(SHORT_RATE) + " -pcr_period 500 -f mpegts " + quoted(path);
  });
}

// The index with every block's offset moved past the end of a file of
// `length` bytes.
std::string moved_past(std::string index, std::uint64_t length) {
  const std::size_t block = static_cast<std::uint8_t>(index[12]) << 24 | static_cast<std::uint8_t>(index[13]) << 16 |
                            static_cast<std::uint8_t>(index[14]) << 8 | static_cast<std::uint8_t>(index[15]);
  for (std::size_t at = block; at + block <= index.size(); at += block) {
    std::uint64_t offset = 0;
    for (int i = 0; i < 8; ++i) offset = offset << 8 | static_cast<std::uint8_t>(index[at + i]);
    offset += length + 1000000;
    for (int i = 7; i >= 0; --i, offset >>= 8) index[at + i] = static_cast<char>(offset & 0xff);
  }
  return index;
}

struct Played {
  std::string name;
  std::string content;  // the asset id
  bool loop = false;
  std::string file;  // its bytes
  std::size_t plays = 1;
};

class IndexFitSorvend : public ::testing::Test {
protected:
  TestSupport::SorvendProcess sorvend{TestSupport::sorvend_program()};
};

TEST_F(IndexFitSorvend, ClipsTheirIndexCannotTimePlayAsWithoutIt) {
  const std::string short_path = short_clip();
  const std::string sample = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2, 2);
  ASSERT_FALSE(short_path.empty() || sample.empty());
  const std::string short_bytes = TestSupport::read_file(short_path);
  ASSERT_EQ(TestSupport::inspect_ts(short_bytes).pcrs.size(), 1u);
  const std::string sample_bytes = TestSupport::read_file(sample);
  const TestSupport::TempDir& dir = sorvend.dir();

  // The same short clip indexed both ways, and the sample with an index
  // that points past it.
  std::string out;
  for (const std::string options : {"", "-S "}) {
    const std::string media = dir.write("short" + std::string(options.empty() ? "" : "-S") + ".ts", short_bytes);
    ASSERT_EQ(
        TestSupport::run_command(std::string(SORVEND_BINARY_DIR) + "/tsindexer -q " + options + quoted(media), out), 0)
        << out;
  }
  const std::string beyond = dir.write("beyond.ts", sample_bytes);
  ASSERT_EQ(TestSupport::run_command(std::string(SORVEND_BINARY_DIR) + "/tsindexer -q " + quoted(beyond), out), 0)
      << out;
  dir.write("beyond.ts.hvi2", moved_past(TestSupport::read_file(beyond + ".hvi2"), sample_bytes.size()));

  const std::vector<Played> played = {
      {"one PCR, default index, once", "short", false, short_bytes},
      {"one PCR, default index, looped", "short", true, short_bytes, 20},
      {"one PCR, -S index, once", "short-S", false, short_bytes},
      {"one PCR, -S index, looped", "short-S", true, short_bytes, 20},
      {"index past its file, once", "beyond", false, sample_bytes},
      {"index past its file, looped", "beyond", true, sample_bytes, 2},
  };
  std::string assets, playlists, streams;
  for (const char* id : {"short", "short-S", "beyond"}) {
    const int rate = std::string(id) == "beyond" ? TestSupport::sample_mux_rate : SHORT_RATE;
    assets += "<asset id='" + std::string(id) + "' file='" + id + ".ts' rate='" + std::to_string(rate) + "'/>";
    playlists += "<playlist id='loop-" + std::string(id) + "' loop='yes'><content>" + id + "</content></playlist>";
  }
  std::vector<std::unique_ptr<TestSupport::UdpReceiver>> receivers;
  for (std::size_t i = 0; i < played.size(); ++i) {
    receivers.push_back(std::make_unique<TestSupport::UdpReceiver>());
    const std::string content = (played[i].loop ? "loop-" : "") + played[i].content;
    streams += "<stream id='s" + std::to_string(i) + "' content='" + content + "' output='udp'><destination " +
               "address='127.0.0.1' port='" + std::to_string(receivers[i]->port()) + "'/></stream>";
  }
  dir.write("assets.xml",
            "<directory><assets>" + assets + "</assets><playlists>" + playlists + "</playlists></directory>");
  ::mkdir((dir / "streams").c_str(), 0755);
  dir.write("streams/s.xml", "<streams>" + streams + "</streams>");
  sorvend.start(TestSupport::SorvendProcess::foreground_config(
      "  <groups><group/></groups>\n  <inputs><file/></inputs>\n  <outputs><udp id='udp'/></outputs>\n"
      "  <directory><config-files><search directory='" +
      dir / "" + "' pattern='assets.xml'/></config-files></directory>\n" +
      "  <controllers><permanent><search directory='" + dir / "streams" +
      "' pattern='*.xml'/></permanent></controllers>\n"));

  // What a play of each sends: once its whole file, looped that many plays.
  // The receivers hold what comes meanwhile, so one is read after the other.
  std::vector<std::string> captures(played.size());
  auto wanted = [&](std::size_t i) { return played[i].file.size() * (played[i].loop ? played[i].plays : 1); };
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (std::size_t i = 0; i < played.size(); ++i) {
    while (captures[i].size() < wanted(i) && Clock::now() < deadline) captures[i] += receivers[i]->next();
    // A play sent once sends nothing more.
    if (!played[i].loop) captures[i] += receivers[i]->next();
  }
  sorvend.stop();
  const std::string log = sorvend.log();

  for (std::size_t i = 0; i < played.size(); ++i) {
    const Played& p = played[i];
    SCOPED_TRACE(p.name);
    const std::string& got = captures[i];
    ASSERT_GE(got.size(), wanted(i)) << log;
    if (!p.loop) {
      EXPECT_EQ(got.size(), p.file.size());
    }
    for (std::size_t play = 0; play * p.file.size() < wanted(i); ++play)
      EXPECT_TRUE(got.compare(play * p.file.size(), p.file.size(), p.file) == 0) << "play " << play;
  }
  EXPECT_NE(log.find("Index file " + beyond + ".hvi2 does not fit " + beyond), std::string::npos) << log;
}

}  // namespace
}  // namespace IndexFitTest
