// Indexes as a real sorvend judges them against their files. Those that
// cannot time their file, a clip so short that it has one PCR (its index,
// made by tsindexer, has no time at all) and a file whose index points past
// its end (made for another file, or damaged), play as the same file
// without an index does, once and looped; the index past its file is named.
// An index of another, longer file is not used either, while one that ends
// before its file does (as one of a file still being written) is, as is a
// file's own: the duration a client is told and the pace it is sent at show
// which. A bad block anywhere in a file's own index is named, and its stream
// goes on to the file's end; however often the file is opened, by however
// many streams, it is named once until the index is written again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "media/index2/reader.h"
#include "support/command.h"
#include "support/free_port.h"
#include "support/index_damage.h"
#include "support/raw_client.h"
#include "support/sample_stream.h"
#include "support/sorvend_process.h"
#include "support/ts_packets.h"
#include "support/udp_receiver.h"
#include "support/wait.h"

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

// The body of a configuration that plays the permanent streams of
// dir/streams/*.xml over UDP, from the assets of dir/assets.xml; `also`
// are more controllers.
std::string permanent_streams(const TestSupport::TempDir& dir, const std::string& also = "") {
  return "  <groups><group/></groups>\n  <inputs><file/></inputs>\n  <outputs><udp id='udp'/></outputs>\n"
         "  <directory><config-files><search directory='" +
         dir / "" + "' pattern='assets.xml'/></config-files></directory>\n" +
         "  <controllers><permanent><search directory='" + dir / "streams" + "' pattern='*.xml'/></permanent>\n" +
         "    " + also + "</controllers>\n";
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
  sorvend.start(TestSupport::SorvendProcess::foreground_config(permanent_streams(dir)));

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

constexpr int CLIP_RATE = 2500000;  // the clip's mux rate
// Stated for every asset of the table below: not the clip's own rate, so
// that what a client is told and how fast it is sent show whether a file
// goes by its index or by the stated rate.
constexpr int STATED_RATE = 2000000;
// Passes received of each: the pace is measured over all but the first
// and the last, 4 s or more.
constexpr std::size_t PASSES = 6;
// A paced stream's bytes never come early, so a pace past this many times
// its rate is a fault (an index of another file paced it 1.5 times); a busy
// machine comes near it only by holding back every datagram of the first
// pass measured, a second's worth or more, by two thirds of a second.
constexpr double FASTEST = 1.2;

// `seconds` of MPEG-2 test picture at a mux rate.
std::string mpeg2_clip(const std::string& picture, int seconds, int mux_rate) {
  const std::string name =
      "index-fit-" + picture + "-" + std::to_string(seconds) + "s-" + std::to_string(mux_rate) + ".ts";
  return TestSupport::made_once(name, [&](const std::string& path) {
    return "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i " + picture + "=size=320x240:rate=25 -t " +
           std::to_string(seconds) + " -c:v mpeg2video -g 12 -b:v " + std::to_string(mux_rate / 2000) + "k -muxrate " +
           std::to_string(mux_rate) + " -f mpegts " + quoted(path);
  });
}

// The duration that a DESCRIBE of `asset` answers ("a=range:npt=0-<seconds>"),
// -1 when there is none.
double described_duration(int port, const std::string& asset) {
  TestSupport::RawClient client(port);
  const Torvex::Web::HTTPMessage reply = client.request("DESCRIBE rtsp://127.0.0.1:" + std::to_string(port) + "/" +
                                                        asset + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  const std::string range = "a=range:npt=0-";
  const std::size_t at = reply.body.find(range);
  if (at == std::string::npos) return -1;
  return std::strtod(reply.body.c_str() + at + range.size(), nullptr);
}

// How many times `rate` a receiver was sent a looped file of `play` bytes
// at, from the kernel's arrival stamps. A sender that the machine holds
// back sends late and then catches up, so a datagram may arrive late by any
// amount but never early: each pass is timed by its least delayed datagram
// (the earliest against `rate`), and the first pass, with the start-up, is
// left out.
double pace(const TestSupport::ReceivedRun& run, std::size_t play, int rate) {
  std::vector<double> earliest(PASSES, 1e300);
  for (const auto& [at, arrived] : run.arrivals) {
    const std::size_t pass = at / play;
    if (pass < PASSES) earliest[pass] = std::min(earliest[pass], arrived - static_cast<double>(at) * 8 / rate);
  }
  const double measured = static_cast<double>((PASSES - 2) * play) * 8 / rate;
  return measured / (measured + earliest[PASSES - 1] - earliest[1]);
}

TEST_F(IndexFitSorvend, AnIndexIsUsedOnlyWhereItFitsItsFile) {
  const std::string clip = mpeg2_clip("testsrc", 1, CLIP_RATE);
  const std::string longer = mpeg2_clip("smptebars", 4, 3000000);
  ASSERT_FALSE(clip.empty() || longer.empty());
  const std::string clip_bytes = TestSupport::read_file(clip);
  const TestSupport::TempDir& dir = sorvend.dir();
  auto index = [&](const std::string& media) {
    std::string out;
    EXPECT_EQ(TestSupport::run_command(std::string(SORVEND_BINARY_DIR) + "/tsindexer -q " + quoted(media), out), 0)
        << out;
    return TestSupport::read_file(media + ".hvi2");
  };
  // Its first half indexed, as a file still being written is.
  const std::string half = clip_bytes.substr(0, clip_bytes.size() / 2 / 188 * 188);

  const struct Case {
    const char* what;
    const char* asset;
    std::string index;  // beside the clip; none when empty
    bool used;
  } cases[] = {
      {"no index", "none", "", false},
      {"another, longer file's index", "other", index(dir.write("longer.ts", TestSupport::read_file(longer))), false},
      {"an index that ends before its file", "early", index(dir.write("half.ts", half)), true},
      {"its own index", "own", index(dir.write("own.ts", clip_bytes)), true},
  };
  std::string assets, playlists, streams;
  std::vector<std::unique_ptr<TestSupport::UdpReceiver>> receivers;
  for (const Case& c : cases) {
    const std::string asset = c.asset;
    dir.write(asset + ".ts", clip_bytes);
    if (!c.index.empty()) dir.write(asset + ".ts.hvi2", c.index);
    assets += "<asset id='" + asset + "' file='" + asset + ".ts' rate='" + std::to_string(STATED_RATE) + "'/>";
    playlists += "<playlist id='loop-" + asset + "' loop='yes'><content>" + asset + "</content></playlist>";
    receivers.push_back(std::make_unique<TestSupport::UdpReceiver>());
    streams += "<stream id='" + asset + "' content='loop-" + asset + "' output='udp'><destination " +
               "address='127.0.0.1' port='" + std::to_string(receivers.back()->port()) + "'/></stream>";
  }
  dir.write("assets.xml",
            "<directory><assets>" + assets + "</assets><playlists>" + playlists + "</playlists></directory>");
  ::mkdir((dir / "streams").c_str(), 0755);
  dir.write("streams/s.xml", "<streams>" + streams + "</streams>");
  const int port = TestSupport::free_port();
  ASSERT_GT(port, 0);
  sorvend.start(TestSupport::SorvendProcess::foreground_config(permanent_streams(
      dir, "<rtsp><server address='127.0.0.1' port='" + std::to_string(port) + "'/>\n" +
               "      <describe><response type='application/sdp'>\n        a=range:npt=0-$duration\n" +
               "      </response></describe></rtsp>")));

  // Every pass of every stream, the receivers read side by side.
  std::vector<TestSupport::ReceivedRun> runs(receivers.size());
  const std::size_t wanted = PASSES * clip_bytes.size();
  auto short_of_wanted = [&] {
    return std::any_of(runs.begin(), runs.end(), [&](const auto& run) { return run.bytes.size() < wanted; });
  };
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (short_of_wanted() && Clock::now() < deadline) {
    std::vector<pollfd> waits;
    for (const auto& receiver : receivers) waits.push_back({receiver->socket.fd, POLLIN, 0});
    if (::poll(waits.data(), waits.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      const TestSupport::UdpReceiver::Stamped datagram = receivers[i]->take_stamped();
      if (!datagram.data.empty()) runs[i].add(datagram.data, datagram.arrived);
    }
  }
  std::vector<double> durations;
  for (const Case& c : cases) durations.push_back(described_duration(port, c.asset));
  sorvend.stop();
  const std::string log = sorvend.log();

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string media = dir / (std::string(c.asset) + ".ts");
    const int index_rate = Halvern::Index2::Reader(media + ".hvi2").get_bitrate();
    const int rate = c.used ? index_rate : STATED_RATE;
    ASSERT_GT(rate, 0);
    EXPECT_NEAR(durations[i], static_cast<double>(clip_bytes.size()) * 8 / rate, 1e-4);
    ASSERT_GE(runs[i].bytes.size(), wanted) << log;
    for (std::size_t pass = 0; pass < PASSES; ++pass)
      EXPECT_TRUE(runs[i].bytes.compare(pass * clip_bytes.size(), clip_bytes.size(), clip_bytes) == 0)
          << "pass " << pass;
    // A busy machine holds sorvend back, so that it may send slower, never
    // faster.
    const double paced = pace(runs[i], clip_bytes.size(), rate);
    std::cout << c.what << ": sent at " << paced << " times " << rate << " bit/s\n";
    EXPECT_LT(paced, FASTEST) << "sent at " << paced << " times " << rate << " bits/s";
    EXPECT_GT(paced, 0.5) << "sent at " << paced << " times " << rate << " bits/s";
    const bool named =
        log.find("Index file " + media + ".hvi2 does not fit " + media + ": its last block") != std::string::npos;
    EXPECT_EQ(named, !c.used && !c.index.empty()) << log;
  }
}

// The sample indexed by tsindexer, with one block damaged each way at each
// place (IndexDamage), each beside its own copy of the sample, and the
// sound index beside one more: all played at once by one sorvend over RTSP,
// those damaged at the first block from the start, the others from 3 s on,
// as the PLAY was that once took a server down at a timing point whose
// offset was 2^64 - 1. The server stays up, every stream sends the file on
// to its end, and each bad block is named: by each input that meets it, or,
// where it lies at the first or the last block, also where the directory
// reads the index with its file.
TEST_F(IndexFitSorvend, ABadBlockAnywhereIsNamedAndItsStreamGoesOn) {
  const std::string sample = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2, 12);
  ASSERT_FALSE(sample.empty());
  const std::string content = TestSupport::read_file(sample);
  const TestSupport::TempDir& dir = sorvend.dir();
  std::string out;
  const std::string made = dir.write("made.ts", content);
  ASSERT_EQ(TestSupport::run_command(std::string(SORVEND_BINARY_DIR) + "/tsindexer -q " + quoted(made), out), 0) << out;
  const std::string index = TestSupport::read_file(made + ".hvi2");

  struct Row {
    std::string name;
    std::optional<TestSupport::DamagedIndex> damaged;  // none: the sound index
    double from = 0;
    std::unique_ptr<TestSupport::UdpReceiver> receiver;
    std::string got;
  };
  using TestSupport::DamagedBlock;
  using TestSupport::IndexDamage;
  std::vector<Row> rows;
  const char* damage_names[] = {"offset 2^64-1", "offset past the file", "offset out of order", "largest NPT",
                                "NPT out of order"};
  const char* block_names[] = {"first", "middle", "last"};
  for (const IndexDamage damage :
       {IndexDamage::OFFSET_PAST_ANY_FILE, IndexDamage::OFFSET_PAST_THE_FILE, IndexDamage::OFFSET_OUT_OF_ORDER,
        IndexDamage::NPT_LARGEST, IndexDamage::NPT_OUT_OF_ORDER}) {
    for (const DamagedBlock where : {DamagedBlock::FIRST, DamagedBlock::MIDDLE, DamagedBlock::LAST}) {
      Row row;
      row.name = std::string(damage_names[static_cast<int>(damage)]) + " at the " +
                 block_names[static_cast<int>(where)] + " block";
      row.damaged = TestSupport::damage_index(index, content.size(), damage, where);
      row.from = where == DamagedBlock::FIRST ? 0 : 3;
      rows.push_back(std::move(row));
    }
  }
  rows.push_back({"the sound index", std::nullopt, 3, nullptr, ""});

  std::string assets;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string file = "r" + std::to_string(i) + ".ts";
    dir.write(file, content);
    dir.write(file + ".hvi2", rows[i].damaged ? rows[i].damaged->bytes : index);
    assets += "<asset id='r" + std::to_string(i) + "' file='" + file + "' rate='" +
              std::to_string(TestSupport::sample_mux_rate) + "'/>";
    rows[i].receiver = std::make_unique<TestSupport::UdpReceiver>();
  }
  dir.write("assets.xml", "<directory><assets>" + assets + "</assets></directory>");
  const int port = TestSupport::free_port(SOCK_STREAM);
  ASSERT_GT(port, 0);
  sorvend.start(TestSupport::SorvendProcess::foreground_config(
      "  <groups><group/></groups>\n  <inputs><file/></inputs>\n  <outputs><udp id='udp'/></outputs>\n"
      "  <directory><config-files><search directory='" +
      dir / "" + "' pattern='assets.xml'/></config-files></directory>\n" +
      "  <controllers><rtsp><server address='127.0.0.1' port='" + std::to_string(port) +
      "'/><transports><map transport='MP2T/H2221/UDP' output='udp' score='1'/></transports></rtsp></controllers>\n"));

  // Every stream set up, then every one played, then all received side by
  // side until each has the file's end.
  std::vector<std::unique_ptr<TestSupport::RawClient>> clients;
  std::vector<std::string> sessions;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/r" + std::to_string(i);
    std::string session;
    // The controller serves once it is up, and the directory is read after.
    TestSupport::wait_until(
        [&] {
          clients.push_back(std::make_unique<TestSupport::RawClient>(port));
          if (!clients.back()->connected) {
            clients.pop_back();
            return false;
          }
          const auto reply = clients.back()->request(
              "SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\nTransport: MP2T/H2221/UDP;unicast;client_port=" +
              std::to_string(rows[i].receiver->port()) + "\r\n\r\n");
          session = reply.code == 200 ? reply.headers.get("session") : "";
          if (session.empty()) clients.pop_back();
          return !session.empty();
        },
        20);
    ASSERT_FALSE(session.empty()) << rows[i].name << "\n" << sorvend.log();
    sessions.push_back(session);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::ostringstream range;
    range << rows[i].from;
    const auto reply = clients[i]->request("PLAY rtsp://127.0.0.1:" + std::to_string(port) + "/r" + std::to_string(i) +
                                           " RTSP/1.0\r\nCSeq: 2\r\nSession: " + sessions[i] +
                                           "\r\nRange: npt=" + range.str() + "-\r\n\r\n");
    EXPECT_EQ(reply.code, 200) << rows[i].name;
  }
  const std::string end = content.substr(content.size() - 188);
  auto at_end = [&](const Row& row) {
    return row.got.size() >= end.size() && row.got.compare(row.got.size() - end.size(), end.size(), end) == 0;
  };
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!std::all_of(rows.begin(), rows.end(), at_end) && Clock::now() < deadline) {
    std::vector<pollfd> waits;
    for (const Row& row : rows) waits.push_back({row.receiver->socket.fd, POLLIN, 0});
    if (::poll(waits.data(), waits.size(), 100) <= 0) continue;
    for (Row& row : rows) row.got += row.receiver->take_stamped().data;
  }
  const int status = sorvend.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string log = sorvend.log();

  std::vector<std::string> errors;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.find("[1]: ") != std::string::npos) errors.push_back(line);
  const int loads = sorvend.count("Loading config-files directory");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    const std::string path = dir / ("r" + std::to_string(i) + ".ts");
    // Sent from where the play began to the file's end, every byte.
    EXPECT_TRUE(at_end(row)) << row.got.size() << " bytes";
    ASSERT_LE(row.got.size(), content.size());
    EXPECT_TRUE(content.compare(content.size() - row.got.size(), row.got.size(), row.got) == 0);
    if (row.from == 0) {
      EXPECT_EQ(row.got.size(), content.size());
    } else {
      EXPECT_GE(row.got.size(),
                content.size() - static_cast<std::size_t>((row.from + 1) * TestSupport::sample_mux_rate / 8));
    }
    const auto about_index = std::count_if(errors.begin(), errors.end(), [&](const std::string& line) {
      return line.find(path + ".hvi2") != std::string::npos;
    });
    if (!row.damaged) {
      EXPECT_EQ(about_index, 0);
      continue;
    }
    const auto named = std::count_if(errors.begin(), errors.end(), [&](const std::string& line) {
      return TestSupport::names_damaged_block(line, path, *row.damaged);
    });
    EXPECT_EQ(named, about_index);
    EXPECT_GE(named, 1) << log;
    EXPECT_LE(named, sorvend.count("File input reading " + path) + loads);
  }
}

// A looped 2 s clip whose index has one bad block in the middle, played
// for a minute by streams that start at its start and later (a directory
// reload between them), each opening the file anew at every pass: the
// block is named once. The index written again (tsindexer puts a new file
// at the path) is another file: its bad block is named once more. Written
// again in place, with its last block bad instead, while streams hold
// stretches of it that they read before: that block is named once, and the
// one before it not again.
TEST_F(IndexFitSorvend, ABadBlockIsNamedOnceForEachVersionOfItsIndex) {
  const std::string clip = mpeg2_clip("testsrc", 2, 1000000);
  ASSERT_FALSE(clip.empty());
  const std::string content = TestSupport::read_file(clip);
  const TestSupport::TempDir& dir = sorvend.dir();
  const std::string path = dir.write("bad.ts", content);
  std::string out;
  ASSERT_EQ(TestSupport::run_command(std::string(SORVEND_BINARY_DIR) + "/tsindexer -q " + quoted(path), out), 0) << out;
  const std::string index = TestSupport::read_file(path + ".hvi2");
  using TestSupport::DamagedBlock;
  using TestSupport::IndexDamage;
  const TestSupport::DamagedIndex versions[] = {
      TestSupport::damage_index(index, content.size(), IndexDamage::OFFSET_PAST_THE_FILE, DamagedBlock::MIDDLE),
      TestSupport::damage_index(index, content.size(), IndexDamage::NPT_LARGEST, DamagedBlock::MIDDLE),
      TestSupport::damage_index(index, content.size(), IndexDamage::NPT_LARGEST, DamagedBlock::LAST)};
  dir.write("bad.ts.hvi2", versions[0].bytes);

  dir.write("assets.xml",
            "<directory><assets><asset id='bad' file='bad.ts'/></assets>"
            "<playlists><playlist id='loop' loop='yes'><content>bad</content></playlist></playlists></directory>");
  ::mkdir((dir / "streams").c_str(), 0755);
  std::vector<std::unique_ptr<TestSupport::UdpReceiver>> receivers;
  std::string streams;
  auto add_stream = [&] {
    receivers.push_back(std::make_unique<TestSupport::UdpReceiver>());
    streams += "<stream id='s" + std::to_string(receivers.size()) + "' content='loop' output='udp'><destination " +
               "address='127.0.0.1' port='" + std::to_string(receivers.back()->port()) + "'/></stream>";
    dir.write("streams/s.xml", "<streams>" + streams + "</streams>");
  };
  add_stream();
  add_stream();
  sorvend.start(TestSupport::SorvendProcess::foreground_config(permanent_streams(dir)));

  // Bytes each stream sent; a third of the minute each for the first
  // streams, the one added with the reload, and the index written again,
  // and on until every stream has looped three times more.
  std::vector<std::size_t> received;
  auto receive_for = [&](double seconds) {
    received.resize(receivers.size());
    const std::vector<std::size_t> before = received;
    const auto least = Clock::now() + std::chrono::duration<double>(seconds);
    const auto most = least + std::chrono::seconds(60);
    auto looped = [&] {
      for (std::size_t i = 0; i < received.size(); ++i)
        if (received[i] < before[i] + 3 * content.size()) return false;
      return true;
    };
    while (Clock::now() < most && (Clock::now() < least || !looped())) {
      std::vector<pollfd> waits;
      for (const auto& receiver : receivers) waits.push_back({receiver->socket.fd, POLLIN, 0});
      if (::poll(waits.data(), waits.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < receivers.size(); ++i) received[i] += receivers[i]->take_stamped().data.size();
    }
    return looped();
  };
  auto named = [&](const std::string& log, const TestSupport::DamagedIndex& damaged) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
      if (line.find("[1]: ") != std::string::npos && line.find(path + ".hvi2") != std::string::npos) {
        EXPECT_TRUE(TestSupport::names_damaged_block(line, path, damaged)) << line;
        lines.push_back(line);
      }
    return lines;
  };

  EXPECT_TRUE(receive_for(20));
  add_stream();
  ASSERT_TRUE(sorvend.signal(SIGHUP));
  EXPECT_TRUE(receive_for(20));
  const std::string first = sorvend.log();
  // As tsindexer writes it: whole, under a name of its own, then renamed.
  ASSERT_EQ(::rename(dir.write("bad.ts.hvi2.tmp", versions[1].bytes).c_str(), (path + ".hvi2").c_str()), 0);
  EXPECT_TRUE(receive_for(20));
  const std::string second = sorvend.log();
  const int fd = ::open((path + ".hvi2").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, versions[2].bytes.data(), versions[2].bytes.size(), 0),
            static_cast<ssize_t>(versions[2].bytes.size()));
  ::close(fd);
  EXPECT_TRUE(receive_for(20));
  sorvend.stop();
  const std::string log = sorvend.log();

  // Each pass of each stream opened the file and its index afresh: two
  // streams, then three, at least three passes each in each part.
  const int opens = sorvend.count("File input reading " + path);
  std::cout << opens << " opens of the clip, " << received[0] / content.size() << " passes of the first stream\n";
  EXPECT_GE(opens, 2 * 3 + 3 * 3 + 3 * 3 + 3 * 3);
  EXPECT_EQ(sorvend.count("Reloading directory providers"), 2);  // at start-up, and the reload
  EXPECT_EQ(named(first, versions[0]).size(), 1u) << first;
  EXPECT_EQ(named(second.substr(first.size()), versions[1]).size(), 1u) << second.substr(first.size());
  EXPECT_EQ(named(log.substr(second.size()), versions[2]).size(), 1u) << log.substr(second.size());
}

}  // namespace
}  // namespace IndexFitTest
