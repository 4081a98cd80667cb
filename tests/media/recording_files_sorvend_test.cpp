// sorvend as a real process playing recordings cut into two files, each
// file indexed as a user would index it, as two-item playlists into UDP
// sockets through the shipped udp output's transport-stream filters. The
// second file's clock goes on from the first's: the receiver gets each
// clip byte for byte as it was before the cut, also where it was muxed at
// the rate its pictures take, whose PCRs come a picture apart however many
// bytes lie between them.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/sample_stream.h"
#include "support/sorvend_process.h"
#include "support/udp_receiver.h"

namespace RecordingFilesSorvend {
namespace {

using Clock = std::chrono::steady_clock;

// As conf/sorvend.cfg.xml has it, less the group and the send batches.
const std::string SHIPPED_UDP_OUTPUT =
    "<udp id='udp'><packet size='1316'/><filters>"
    "<ts-timing-adjust><normal play='yes'/><trick mode='yes'/></ts-timing-adjust>"
    "<ts-cc-adjust><normal play='yes'/><trick mode='yes'/></ts-cc-adjust>"
    "<ts-pat-pmt-adjust><normal play='yes'/><trick mode='yes'/></ts-pat-pmt-adjust>"
    "</filters></udp>";

// What came on each receiver until each had `wanted[i]` bytes, or until
// nothing more came for 15 s (60 s for the first datagram: a sanitized
// sorvend is slow to start on a busy machine).
std::vector<std::string> receive(std::vector<TestSupport::UdpReceiver>& receivers,
                                 const std::vector<std::size_t>& wanted) {
  std::vector<std::string> got(receivers.size());
  const auto short_of_wanted = [&] {
    for (std::size_t i = 0; i < got.size(); ++i)
      if (got[i].size() < wanted[i]) return true;
    return false;
  };
  auto quiet_since = Clock::now();
  bool any = false;
  while (short_of_wanted() && Clock::now() - quiet_since < std::chrono::seconds(any ? 15 : 60)) {
    std::vector<pollfd> waits;
    for (const auto& receiver : receivers) waits.push_back({receiver.socket.fd, POLLIN, 0});
    if (::poll(waits.data(), waits.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      if (!(waits[i].revents & POLLIN)) continue;
      got[i] += receivers[i].take_stamped().data;
      any = true;
      quiet_since = Clock::now();
    }
  }
  return got;
}

TEST(RecordingFilesSorvend, TheNextFileOfARecordingReachesTheReceiverAsItCame) {
  using TestSupport::SampleVideo;
  struct Case {
    const char* what;
    SampleVideo video;
    double cut;  // of the way in, at a packet boundary
  } const cases[] = {
      {"MPEG-2 cut half way", SampleVideo::MPEG2, 0.5},
      {"MPEG-2 cut three quarters in", SampleVideo::MPEG2, 0.75},
      {"H.264 cut half way", SampleVideo::H264, 0.5},
      {"H.264 cut three quarters in", SampleVideo::H264, 0.75},
  };
  TestSupport::SorvendProcess sorvend{TestSupport::sorvend_program()};
  const TestSupport::TempDir& dir = sorvend.dir();
  ::mkdir((dir / "media").c_str(), 0755);
  ::mkdir((dir / "streams").c_str(), 0755);
  std::vector<TestSupport::UdpReceiver> receivers(std::size(cases));
  std::vector<std::string> clips;
  std::vector<std::size_t> sizes;
  std::string assets, playlists, streams;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string path = TestSupport::recording_stream(cases[i].video, false, 6);
    ASSERT_FALSE(path.empty());
    clips.push_back(TestSupport::read_file(path));
    sizes.push_back(clips.back().size());
    const std::size_t at = static_cast<std::size_t>(static_cast<double>(sizes.back() / 188) * cases[i].cut) * 188;
    const std::string id = std::to_string(i);
    for (const auto& [part, bytes] :
         {std::pair{"first", clips.back().substr(0, at)}, std::pair{"second", clips.back().substr(at)}}) {
      const std::string file = id + "-" + part + ".ts";
      const std::string written = dir.write("media/" + file, bytes);
      std::string out;
      ASSERT_EQ(TestSupport::run_command(std::string(SORVEND_BINARY_DIR) + "/tsindexer -q '" + written + "'", out), 0)
          << out;
      assets += "<asset id='" + id + part + "' file='" + file + "'/>";
    }
    playlists +=
        "<playlist id='p" + id + "'><content>" + id + "first</content><content>" + id + "second</content></playlist>";
    streams += "<stream id='s" + id + "' content='p" + id + "' output='udp'><destination address='127.0.0.1' port='" +
               std::to_string(receivers[i].port()) + "'/></stream>";
  }
  dir.write("media/assets.xml",
            "<directory><assets>" + assets + "</assets><playlists>" + playlists + "</playlists></directory>");
  dir.write("streams/s.xml", "<streams>" + streams + "</streams>");
  const std::string files = "' pattern='*.xml'/>";
  sorvend.start(TestSupport::SorvendProcess::foreground_config(
      "  <groups><group/></groups>\n  <inputs><file/></inputs>\n  <outputs>" + SHIPPED_UDP_OUTPUT + "</outputs>\n" +
      "  <directory><config-files><search directory='" + dir / "media/" + files + "</config-files></directory>\n" +
      "  <controllers><permanent><search directory='" + dir / "streams" + files + "</permanent></controllers>\n"));

  const std::vector<std::string> got = receive(receivers, sizes);
  sorvend.stop();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    ASSERT_GE(got[i].size(), sizes[i]) << sorvend.log();
    std::size_t differ = 0, first = sizes[i];
    for (std::size_t p = 0; p < sizes[i]; p += 188) {
      if (got[i].compare(p, 188, clips[i], p, 188) == 0) continue;
      ++differ;
      if (first == sizes[i]) first = p / 188;
    }
    EXPECT_EQ(differ, 0u) << "packets of " << sizes[i] / 188 << ", the first " << first;
  }
}

}  // namespace
}  // namespace RecordingFilesSorvend
