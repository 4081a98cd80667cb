// sorvend as a real process, as an operator runs it: assets found by the
// configuration-file and direct mapping providers, rated from their index,
// read by the file input and sent by the UDP output (with and without RTP)
// to permanent-stream destinations.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/net/udp_socket.h"
#include "support/child_process.h"
#include "support/index2_builder.h"
#include "support/sample_stream.h"
#include "support/sorvend_process.h"
#include "support/udp_receiver.h"

namespace {

using Halvern::Index2::Block;
using Halvern::Index2::Testing::build_index;
using Halvern::Index2::Testing::make_block;

using Receiver = TestSupport::UdpReceiver;

TEST(SorvendMedia, PermanentStreamsSendTheAssetFilesByteForByte) {
  const std::string sample = TestSupport::read_file(TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2));
  ASSERT_FALSE(sample.empty());
  TestSupport::SorvendProcess sorvend(TestSupport::sorvend_program());
  const TestSupport::TempDir& dir = sorvend.dir();
  ::mkdir((dir / "media").c_str(), 0755);
  ::mkdir((dir / "streams").c_str(), 0755);
  dir.write("media/clip.ts", sample);
  // Timing points every 20 ms and 20000 bytes: 8 Mbit/s, so the file plays
  // in well under a second.
  std::vector<Block> blocks;
  for (std::uint64_t offset = 0; offset < sample.size(); offset += 20000)
    blocks.push_back(make_block(0, offset, static_cast<double>(offset) / 1e6, Block::FLAG_NEW_NPT | Block::FLAG_INTRA));
  blocks.push_back(make_block(0, sample.size(), static_cast<double>(sample.size()) / 1e6, Block::FLAG_NEW_NPT));
  dir.write("media/clip.ts.hvi2", build_index(256, blocks));
  dir.write("media/assets.xml", "<directory><assets><asset id='clip' file='clip.ts'/></assets></directory>");

  Receiver rtp, plain;
  dir.write("streams/s.xml",
            "<streams>"
            "<stream id='rtp' content='clip' output='rtp'><destination address='127.0.0.1' port='" +
                std::to_string(rtp.port()) +
                "'/></stream>"
                "<stream id='plain' content='d/clip.ts' output='udp'><destination address='127.0.0.1' port='" +
                std::to_string(plain.port()) +
                "'/></stream>"
                "</streams>");
  sorvend.start(TestSupport::SorvendProcess::foreground_config(
      "  <groups><group/></groups>\n"
      "  <inputs><file/></inputs>\n"
      "  <outputs><udp id='udp'/><udp id='rtp'><filters><rtp/></filters></udp></outputs>\n"
      "  <directory>\n"
      "    <config-files><search directory='" +
      dir / "media/" +
      "' pattern='*.xml'/></config-files>\n"
      "    <direct><map prefix='d/' to='" +
      dir / "media/" +
      "'/></direct>\n"
      "  </directory>\n"
      "  <controllers><permanent><search directory='" +
      dir / "streams" +
      "' pattern='*.xml'/></permanent>"
      "</controllers>\n"));

  std::string rtp_payload, plain_payload;
  char data[65536];
  // Until both have the file, or nothing has come for so long that the
  // streams have stopped. The start of a sanitized sorvend, which a busy
  // machine makes slow, is waited for longer.
  auto quiet_since = std::chrono::steady_clock::now();
  bool any = false;
  while (rtp_payload.size() < sample.size() || plain_payload.size() < sample.size()) {
    const auto now = std::chrono::steady_clock::now();
    if (now - quiet_since > std::chrono::seconds(any ? 15 : 60)) break;
    pollfd waits[2] = {{rtp.socket.fd, POLLIN, 0}, {plain.socket.fd, POLLIN, 0}};
    if (::poll(waits, 2, 100) <= 0) continue;
    ssize_t n = rtp.socket.crecvfrom(data, sizeof data, MSG_DONTWAIT, nullptr);
    if (n > 12) {
      EXPECT_EQ(static_cast<unsigned char>(data[1]), 33);
      rtp_payload.append(data + 12, static_cast<size_t>(n - 12));
    }
    const ssize_t m = plain.socket.crecvfrom(data, sizeof data, MSG_DONTWAIT, nullptr);
    if (m > 0) plain_payload.append(data, static_cast<size_t>(m));
    if (n > 0 || m > 0) {
      any = true;
      quiet_since = now;
    }
  }
  sorvend.stop();
  const std::string log = sorvend.log();
  EXPECT_NE(log.find("Index gives rate of 800"), std::string::npos) << log;  // about 8 Mbit/s
  EXPECT_NE(log.find("Mapped asset ID d/clip.ts to file " + dir / "media/clip.ts"), std::string::npos);
  // A looping or restarted stream may send more; the first pass is the file.
  EXPECT_TRUE(rtp_payload.substr(0, sample.size()) == sample) << rtp_payload.size();
  EXPECT_TRUE(plain_payload.substr(0, sample.size()) == sample) << plain_payload.size();
}

}  // namespace
