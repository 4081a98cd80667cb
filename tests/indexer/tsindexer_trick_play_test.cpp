// Trick play from an index that tsindexer made of a real stream: the file
// input's frames at x2, x4 and -4 to the end stops, and sorvend played with
// RTSP Scale 4, -4 and 1 as a real reader (ffprobe) sees its output.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "clip_server.h"
#include "control/rtsp_fixture.h"
#include "core/read_buffer.h"
#include "core/stream_manager.h"
#include "media/file_input.h"
#include "media/index2/block.h"
#include "media/index2/reader.h"
#include "support/fake_io.h"
#include "support/ffprobe.h"
#include "support/log_capture.h"
#include "support/sample_stream.h"
#include "support/sorvend_process.h"
#include "support/temp_dir.h"
#include "support/test_directory.h"
#include "support/udp_receiver.h"
#include "support/wait.h"
#include "support/xml_text.h"
#include "tsindexer_program.h"

namespace Halvern::IndexGen {
namespace {

using Streamer::FileInput;
using Streamer::RateEntry;
using Streamer::ReadBuffer;
using Streamer::RingQueue;

// Twelve seconds of MPEG-2 with an access point every 0.48 s (a GOP of 12
// pictures at 25 a second).
constexpr int SAMPLE_SECONDS = 12;
constexpr double GOP_SECONDS = 0.48;

// The sample copied into `dir` and indexed there by tsindexer, with a frame
// file when asked and blocks of `block_size`; its path, "" when that failed
// (the test has failed then).
std::string indexed_sample(const TestSupport::TempDir& dir, bool frame_file, std::uint32_t block_size = 256,
                           const std::string& name = "clip") {
  const std::string sample =
      TestSupport::read_file(TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2, SAMPLE_SECONDS));
  if (sample.empty()) return "";
  ::mkdir((dir / "media").c_str(), 0755);
  const std::string clip = dir.write("media/" + name + ".ts", sample);
  std::vector<std::string> args{"-Ib", std::to_string(block_size), clip};
  if (frame_file) args.insert(args.begin(), "-Ix");
  const Testing::ProgramRun run = Testing::run_tsindexer(args);
  EXPECT_EQ(run.code, 0) << run.err;
  return run.code == 0 ? clip : "";
}

// The INTRA blocks of the index: NPT -> the frame's first block.
std::map<double, Index2::Block> access_points_of(const std::string& index) {
  std::map<double, Index2::Block> points;
  Index2::Reader reader(index);
  Index2::Block block(reader.get_block_size());
  for (std::uint64_t at = reader.get_block_size(); reader.read_block(at, block); at = 0)
    if (block.flags & Index2::Block::FLAG_INTRA) points.emplace(block.npt, block);
  return points;
}

struct TrickPlayCase {
  const char* name;
  int multiple;
  bool frame_file;
  std::uint32_t block_size = 256;
};

class IndexedTrickPlay : public ::testing::TestWithParam<TrickPlayCase> {};

// Frames read one after another until the end stop, all at once as a
// stream with buffers to spare reads them: each is the access point the
// index gives for the NPT due when the frames before it have gone out at
// their rates, whole, led by the tables, with a rate that spreads it over
// the time until the next one is due.
TEST_P(IndexedTrickPlay, FramesFollowTheMultipleToTheEndStop) {
  const TrickPlayCase& c = GetParam();
  TestSupport::TempDir dir;
  TestSupport::TestDirectory assets;
  const std::string clip = indexed_sample(dir, c.frame_file, c.block_size);
  ASSERT_FALSE(clip.empty());
  const auto points = access_points_of(clip + ".hvi2");
  ASSERT_GE(points.size(), 20u);

  auto element = TestSupport::parse_xml("<file/>");
  std::unique_ptr<Streamer::Input> made = Streamer::StreamManager::input_registry.create(element->name, *element);
  auto* input = dynamic_cast<FileInput*>(made.get());
  ASSERT_NE(input, nullptr);
  ASSERT_TRUE(input->open(assets.directory.file_item("clip", clip)));
  const int file_rate = input->get_rate();
  ASSERT_GT(file_rate, 900000);
  // Rewinding starts from the end, as the stream does.
  double from = c.multiple < 0 ? SAMPLE_SECONDS : 0;
  std::uint64_t offset = 0;
  ASSERT_TRUE(input->seek(from, offset));
  TestSupport::LogCapture log;
  ASSERT_TRUE(input->start_trick_mode(c.multiple));

  ReadBuffer buffer(1 << 20);
  RingQueue<RateEntry> rates(10);
  RingQueue<Streamer::AccessPoint> access_points(10);
  const Torvex::Time::Stamp start(static_cast<std::time_t>(1700000000));
  std::vector<double> npts;
  double first_npt = 0;
  double t = 0;        // when the frame goes out: the frames before it have
  double last_at = 0;  // when the last one went out
  for (int step = 0; step < 1000; ++step) {
    buffer.reset();
    const std::uint64_t n = input->read(buffer, start, start, 0, rates, access_points);
    if (n == 0) break;
    const RateEntry* entry = rates.front();
    ASSERT_NE(entry, nullptr);
    const double npt = entry->npt;
    const std::uint32_t rate = entry->rate;
    rates.pop();
    if (npts.empty()) first_npt = npt;
    SCOPED_TRACE("frame at NPT " + std::to_string(npt));
    ASSERT_TRUE(points.count(npt));
    if (!npts.empty()) {
      // Always onwards in the direction of play, never ahead of the first
      // access point at or beyond the target.
      const double target = first_npt + t * c.multiple;
      if (c.multiple > 0) {
        EXPECT_GT(npt, npts.back());
        EXPECT_TRUE(npt <= target + GOP_SECONDS || npt == std::next(points.find(npts.back()))->first);
      } else {
        EXPECT_LT(npt, npts.back());
        EXPECT_TRUE(npt >= target - GOP_SECONDS || npt == std::prev(points.find(npts.back()))->first);
      }
    }
    npts.push_back(npt);

    // The whole frame: the tables first, then the picture.
    std::string frame;
    for (std::uint32_t i = 0; i < buffer.segments.get_count(); ++i)
      frame.append(reinterpret_cast<const char*>(buffer.segments[i].data), buffer.segments[i].length);
    ASSERT_EQ(frame.size(), n);
    ASSERT_EQ(n % 188, 0u);
    const auto pid = [&](std::size_t k) { return (frame[k * 188 + 1] & 0x1f) << 8 | (frame[k * 188 + 2] & 0xff); };
    EXPECT_EQ(pid(0), 0);
    for (std::size_t k = 0; k < n / 188; ++k) ASSERT_EQ(frame[k * 188], '\x47');

    // Spread over the time until the next access point in the direction of
    // play is due, never above the file's rate.
    const auto here = points.find(npt);
    const auto next = c.multiple > 0 ? std::next(here) : here == points.begin() ? points.end() : std::prev(here);
    const double bits = static_cast<double>(n) * 8.0;
    double due = 0;
    double expected = file_rate;
    if (next != points.end()) {
      due = (next->first - (first_npt + t * c.multiple)) / c.multiple;
      expected = std::min<double>(std::trunc(bits / due), file_rate);
    }
    EXPECT_NEAR(rate, expected, 1);
    // The frame takes that time, or longer at the file's rate (its whole
    // bits a second do not count).
    last_at = t;
    t += std::max(due, bits / file_rate);
  }
  // Through the file to its far end, at the multiple's pace.
  ASSERT_GE(npts.size(), 3u);
  const double span = SAMPLE_SECONDS - GOP_SECONDS;
  EXPECT_GE(std::abs(npts.back() - npts.front()), span - 2 * GOP_SECONDS);
  EXPECT_NEAR(std::abs(npts.back() - npts.front()), last_at * std::abs(c.multiple), GOP_SECONDS);
  if (c.multiple < 0) {
    EXPECT_EQ(npts.back(), points.begin()->first);
    EXPECT_TRUE(log.contains("Reached end stop in rewind", 3));
  } else {
    EXPECT_EQ(npts.back(), points.rbegin()->first);
  }
}

INSTANTIATE_TEST_SUITE_P(Tsindexer, IndexedTrickPlay,
                         ::testing::Values(TrickPlayCase{"Double", 2, false}, TrickPlayCase{"Four", 4, false},
                                           TrickPlayCase{"RewindFour", -4, false},
                                           TrickPlayCase{"FourFromFrameFile", 4, true},
                                           TrickPlayCase{"RewindFourFromFrameFile", -4, true},
                                           TrickPlayCase{"FourInBlocksOf37", 4, false, 37},
                                           TrickPlayCase{"RewindFourInBlocksOf37", -4, false, 37},
                                           TrickPlayCase{"FourInBlocksOf64FromFrameFile", 4, true, 64},
                                           TrickPlayCase{"RewindFourInBlocksOf100", -4, false, 100}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The file input whose item is the clip, opened.
std::unique_ptr<FileInput> open_clip(TestSupport::TestDirectory& assets, const std::string& clip) {
  auto element = TestSupport::parse_xml("<file/>");
  std::unique_ptr<Streamer::Input> made = Streamer::StreamManager::input_registry.create(element->name, *element);
  std::unique_ptr<FileInput> input(dynamic_cast<FileInput*>(made.release()));
  EXPECT_TRUE(input && input->open(assets.directory.file_item("clip", clip)));
  return input;
}

// The frames of an index of smaller blocks are those of the default one,
// byte for byte and rate for rate, in as few pieces: one for the inline
// bytes of a run, one for each reference.
TEST(TsindexerBlockSizes, TrickFramesAreTheSameWhateverTheBlockSize) {
  TestSupport::TempDir dir;
  TestSupport::TestDirectory assets;
  const std::string reference = indexed_sample(dir, false, 256, "default");
  ASSERT_FALSE(reference.empty());
  for (const std::uint32_t block_size : {37u, 64u, 100u}) {
    const std::string clip = indexed_sample(dir, false, block_size, "clip" + std::to_string(block_size));
    ASSERT_FALSE(clip.empty());
    for (const int multiple : {4, -4}) {
      SCOPED_TRACE(testing::Message() << block_size << "-byte blocks at " << multiple);
      std::unique_ptr<FileInput> inputs[] = {open_clip(assets, reference), open_clip(assets, clip)};
      ReadBuffer buffers[] = {ReadBuffer(1 << 20), ReadBuffer(1 << 20)};
      RingQueue<RateEntry> rates(10);
      RingQueue<Streamer::AccessPoint> access_points(10);
      const Torvex::Time::Stamp start(static_cast<std::time_t>(1700000000));
      for (auto& input : inputs) {
        ASSERT_TRUE(input);
        double from = multiple < 0 ? SAMPLE_SECONDS / 2 : 0;
        std::uint64_t offset = 0;
        ASSERT_TRUE(input->seek(from, offset));
        ASSERT_TRUE(input->start_trick_mode(multiple));
      }
      int frames = 0;
      for (;; ++frames) {
        std::string bytes[2];
        RateEntry entries[2];
        std::uint64_t sizes[2];
        for (int k = 0; k < 2; ++k) {
          buffers[k].reset();
          sizes[k] = inputs[k]->read(buffers[k], start, start, 0, rates, access_points);
          if (sizes[k] == 0) continue;
          entries[k] = *rates.front();
          rates.pop();
          for (std::uint32_t i = 0; i < buffers[k].segments.get_count(); ++i)
            bytes[k].append(reinterpret_cast<const char*>(buffers[k].segments[i].data), buffers[k].segments[i].length);
        }
        ASSERT_EQ(sizes[1], sizes[0]) << frames;
        if (sizes[0] == 0) break;
        EXPECT_EQ(entries[1].npt, entries[0].npt) << frames;
        EXPECT_EQ(entries[1].rate, entries[0].rate) << frames;
        EXPECT_TRUE(bytes[1] == bytes[0]) << frames;
        EXPECT_LE(buffers[1].segments.get_count(), buffers[0].segments.get_count()) << frames;
      }
      EXPECT_GE(frames, multiple > 0 ? 5 : 3);
    }
  }
}

// What the stream's UDP destination received in one phase of play, with
// the time each datagram arrived by the kernel's stamp, which a reader the
// machine holds back does not move.
struct Capture {
  std::string bytes;
  std::vector<std::pair<std::size_t, double>> arrivals;  // first byte, seconds into the phase

  // The arrival of the datagram that holds byte `at`.
  double arrival_of(std::size_t at) const {
    auto after = std::upper_bound(arrivals.begin(), arrivals.end(), std::make_pair(at, 1e300));
    return after == arrivals.begin() ? 0.0 : std::prev(after)->second;
  }
};

// Datagrams until `done` holds (and then, when `drain`, until nothing has
// come for half a second), or 30 s have passed.
Capture capture(TestSupport::UdpReceiver& receiver, const std::function<bool(const Capture&)>& done, bool drain) {
  Capture got;
  const auto start = std::chrono::steady_clock::now();
  auto quiet_since = start;
  const double started = std::chrono::duration<double>(start.time_since_epoch()).count();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now - start > std::chrono::seconds(30)) break;
    if (done(got) && (!drain || now - quiet_since > std::chrono::milliseconds(500))) break;
    pollfd wait{receiver.socket.fd, POLLIN, 0};
    if (::poll(&wait, 1, 50) <= 0) continue;
    const TestSupport::UdpReceiver::Stamped datagram = receiver.take_stamped();
    if (datagram.data.empty()) continue;
    quiet_since = std::chrono::steady_clock::now();
    got.arrivals.emplace_back(got.bytes.size(), TestSupport::steady_arrival(datagram.arrived) - started);
    got.bytes += datagram.data;
  }
  return got;
}

struct Picture {
  std::string type;  // I, P or B
  double pts = 0;
  double arrival = 0;
};

// The pictures ffprobe decodes from a capture, in decoding order.
std::vector<Picture> pictures_of(const TestSupport::TempDir& dir, const std::string& name, const Capture& c) {
  const std::string file = dir.write(name, c.bytes);
  std::vector<Picture> pictures;
  for (auto& f : TestSupport::ffprobe_entries(file, "frame=pict_type,pts_time,pkt_pos", "-select_streams v:0")) {
    if (f["pts_time"] == "N/A" || f["pkt_pos"] == "N/A") continue;
    pictures.push_back({f["pict_type"], std::stod(f["pts_time"]), c.arrival_of(std::stoul(f["pkt_pos"]))});
  }
  return pictures;
}

// NPT seconds the pictures advance per second of arrival, first to last.
double pace(const std::vector<Picture>& pictures) {
  const double wall = pictures.back().arrival - pictures.front().arrival;
  return wall > 0 ? (pictures.back().pts - pictures.front().pts) / wall : 0;
}

std::string describe(const std::vector<Picture>& pictures) {
  std::ostringstream out;
  for (const Picture& p : pictures) out << p.type << " " << p.pts << " @" << p.arrival << "\n";
  return out.str();
}

// A client plays the indexed sample at Scale 4 to its end, at Scale -4 back
// to its start, and at Scale 1 again; ffprobe reads what it received.
// Trick play needs access points in the index: one of PCR timing only
// (-S) lists none, so its input builds no frames and refuses trick mode;
// a seek-only index (-s) lists them as the default one does.
TEST(TsindexerIndexKinds, OnlyAnIndexThatListsAccessPointsBuildsTrickFrames) {
  const struct {
    const char* option;  // "" the default
    bool frames;
  } cases[] = {{"", true}, {"-s", true}, {"-S", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    TestSupport::TempDir dir;
    TestSupport::TestDirectory assets;
    const std::string clip =
        dir.write("clip.ts", TestSupport::read_file(TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2, 3)));
    std::vector<std::string> args{clip};
    if (*c.option) args.insert(args.begin(), c.option);
    const Testing::ProgramRun run = Testing::run_tsindexer(args);
    ASSERT_EQ(run.code, 0) << run.err;
    auto element = TestSupport::parse_xml("<file/>");
    std::unique_ptr<Streamer::Input> input = Streamer::StreamManager::input_registry.create(element->name, *element);
    ASSERT_TRUE(input->open(assets.directory.file_item("clip", clip)));
    EXPECT_EQ(input->can_trick_play(), c.frames);
    TestSupport::LogCapture log;
    EXPECT_EQ(input->start_trick_mode(4), c.frames);
    EXPECT_EQ(TestSupport::count_logged(log, "lists no access points - ignoring"), c.frames ? 0 : 1);
  }
}

TEST(TsindexerSorvend, RtspScalePlaysIntraPicturesAtTheSpeedThenNormalPlayResumes) {
  TestSupport::SorvendProcess server(TestSupport::sorvend_program());
  const TestSupport::TempDir& dir = server.dir();
  const std::string clip = indexed_sample(dir, false);
  ASSERT_FALSE(clip.empty());
  TestSupport::UdpReceiver receiver;
  const Testing::ClipServer clips(server);
  ASSERT_TRUE(clips.up) << server.log();
  const std::string url = clips.url();
  RTSPTest::RawClient client(clips.port);
  ASSERT_TRUE(client.connected);
  const std::string session = clips.setup(client, receiver.port());
  ASSERT_FALSE(session.empty()) << server.log();
  const auto play = [&](const std::string& headers) {
    auto reply = client.request("PLAY " + url + " RTSP/1.0\r\nSession: " + session + "\r\n" + headers + "\r\n");
    EXPECT_EQ(reply.code, 200) << headers;
  };
  const auto logged = [&server](const std::string& line) {
    return [&server, line](const Capture&) { return server.count(line) > 0; };
  };

  play("Range: npt=0-\r\nScale: 4\r\n");
  const Capture forwards = capture(receiver, logged("reached end stop in fast-forward - holding at end"), true);
  play("Scale: -4\r\n");
  const Capture backwards = capture(receiver, logged("reached end stop in rewind - holding at end"), true);
  play("Scale: 1\r\n");
  // Long enough that a sender the machine holds back for a moment moves the
  // pace little.
  const auto four_seconds = [](const Capture& c) { return c.bytes.size() >= 4 * TestSupport::sample_mux_rate / 8; };
  const Capture normal = capture(receiver, four_seconds, false);
  EXPECT_EQ(client.request("TEARDOWN " + url + " RTSP/1.0\r\nSession: " + session + "\r\n\r\n").code, 200);
  server.stop();

  std::vector<double> intra;  // the clip's intra pictures, first to last
  for (auto& f : TestSupport::ffprobe_entries(clip, "frame=pict_type,pts_time", "-select_streams v:0"))
    if (f["pict_type"] == "I") intra.push_back(std::stod(f["pts_time"]));
  ASSERT_GE(intra.size(), 2u);

  // Intra pictures only, in the order of play, from one end of the file to
  // the other, advancing four seconds a second; each end stop shows the
  // picture at that end, however late its frame is read.
  struct Trick {
    const char* name;
    const Capture& capture;
    int multiple;
  };
  for (const Trick& trick : {Trick{"x4", forwards, 4}, Trick{"x-4", backwards, -4}}) {
    const std::vector<Picture> pictures = pictures_of(dir, std::string(trick.name) + ".ts", trick.capture);
    SCOPED_TRACE(std::string(trick.name) + "\n" + describe(pictures));
    ASSERT_GE(pictures.size(), 10u);
    for (std::size_t k = 0; k < pictures.size(); ++k) {
      EXPECT_EQ(pictures[k].type, "I") << k;
      if (k > 0) {
        EXPECT_GT((pictures[k].pts - pictures[k - 1].pts) * trick.multiple, 0) << k;
      }
    }
    // A trick capture's times are offset from the file's: the ends show in
    // the span between its first and last pictures.
    EXPECT_NEAR(std::abs(pictures.back().pts - pictures.front().pts), intra.back() - intra.front(), 0.02);
    std::cout << trick.name << ": the pictures came at " << pace(pictures) << " s of the file a second\n";
    EXPECT_NEAR(pace(pictures), trick.multiple, 1.5);
  }

  // Normal play from where the rewind stopped, the file's first picture:
  // its pictures in full, each once and none missing, at the speed
  // of the wall clock.
  const std::vector<Picture> pictures = pictures_of(dir, "x1.ts", normal);
  SCOPED_TRACE("x1\n" + describe(pictures));
  ASSERT_GE(pictures.size(), 25u);
  EXPECT_EQ(pictures.front().type, "I");
  std::vector<double> shown;
  int predicted = 0;
  for (const Picture& p : pictures) {
    shown.push_back(p.pts);
    if (p.type != "I") ++predicted;
  }
  EXPECT_GT(predicted, 20);
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown.front(), pictures.front().pts);
  EXPECT_DOUBLE_EQ(pictures.front().pts, intra.front());
  // The last pictures of a capture cut short may lack the ones between them.
  for (std::size_t k = 1; k < shown.size() && shown[k] < shown.back() - 0.5; ++k)
    EXPECT_NEAR(shown[k] - shown[k - 1], 0.04, 0.001) << shown[k];
  std::cout << "x1: the pictures came at " << pace(pictures) << " s of the file a second\n";
  EXPECT_NEAR(pace(pictures), 1, 0.4);
}

}  // namespace
}  // namespace Halvern::IndexGen
