#pragma once

// Real video elementary streams for the parser tests: made by ffmpeg at test
// time, with ffprobe's packet list (one packet per access unit, key frames
// flagged) as the reference, and cut into video packets the way a
// multiplexer would before they are handed to a parser.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "indexer/index_packet.h"
#include "indexer/parser.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/ffprobe.h"
#include "support/temp_dir.h"

namespace Halvern::IndexGen::Testing {

struct AccessUnit {
  std::uint64_t pos = 0;
  std::uint64_t size = 0;
  bool key = false;
};

struct ElementaryStream {
  std::string bytes;
  std::vector<AccessUnit> units;  // in stream order
};

// Two seconds of ffmpeg's test picture at 25 frames a second, encoded with
// `codec` (ffmpeg output options) into the raw `format` ("mpeg2video" or
// "h264"). Fails the running test when ffmpeg or ffprobe fail.
inline ElementaryStream make_elementary_stream(const TestSupport::TempDir& dir, const std::string& codec,
                                               const std::string& format) {
  ElementaryStream stream;
  const std::string path = dir / ("video." + format);
  std::string output;
  const std::string encode = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=176x144:rate=25 -t 2 " +
                             codec + " -f " + format + " '" + path + "'";
  if (TestSupport::run_command(encode, output) != 0) {
    ADD_FAILURE() << "ffmpeg failed: " << encode << "\n" << output;
    return stream;
  }
  for (auto& fields : TestSupport::ffprobe_entries(path, "packet=pos,size,flags")) {
    AccessUnit unit;
    unit.pos = std::stoull(fields["pos"]);
    unit.size = std::stoull(fields["size"]);
    unit.key = fields["flags"].find('K') != std::string::npos;
    stream.units.push_back(unit);
  }
  stream.bytes = TestSupport::read_file(path);
  EXPECT_FALSE(stream.units.empty());
  return stream;
}

// The packets handed to a parser, with where each one's elementary-stream
// bytes begin in the stream; kept in a deque so that the parser's pointers
// to them stay valid.
struct VideoPackets {
  std::deque<IndexPacket> packets;
  std::vector<std::uint64_t> stream_offset;

  // Cuts the stream into 184-byte payloads; with `pes`, each access unit
  // becomes one PES with a 14-byte header (start code, length, flags, PTS).
  static VideoPackets cut(const ElementaryStream& stream, bool pes) {
    VideoPackets out;
    std::vector<AccessUnit> pieces = stream.units;
    if (!pes) pieces = {{0, stream.bytes.size(), false}};
    std::uint64_t input_offset = 0;
    for (const AccessUnit& unit : pieces) {
      std::string bytes;
      if (pes) bytes = std::string("\x00\x00\x01\xE0\x00\x00\x80\x80\x05\x21\x00\x01\x00\x01", 14);
      const std::size_t header = bytes.size();
      bytes += stream.bytes.substr(unit.pos, unit.size);
      for (std::size_t at = 0; at < bytes.size(); at += 184) {
        IndexPacket& packet = out.packets.emplace_back();
        const std::size_t n = std::min<std::size_t>(184, bytes.size() - at);
        packet.packet.data.assign(bytes.data() + at, n);
        packet.packet.payload_unit_start = at == 0;
        packet.packet.offset = input_offset;
        input_offset += 188;
        packet.pes_header_length = at == 0 ? header : 0;
        out.stream_offset.push_back(unit.pos + at + packet.pes_header_length - header);
      }
    }
    return out;
  }

  // Hands every packet to the parser in order; the most packets it held at
  // once.
  int parse_all(Parser& parser) {
    int most = 0;
    for (std::size_t k = 0; k < packets.size(); ++k) {
      parser.parse(packets[k]);
      // Only recent packets can still be held.
      int held = 0;
      for (std::size_t j = k > 64 ? k - 64 : 0; j <= k; ++j) held += packets[j].state == PacketState::HELD;
      most = std::max(most, held);
    }
    return most;
  }
};

struct FoundAccessPoint {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;
};

// The marks as stream offsets, paired into access points. Fails the test
// when starts and ends do not alternate.
inline std::vector<FoundAccessPoint> access_points(const VideoPackets& video) {
  std::vector<FoundAccessPoint> found;
  for (std::size_t k = 0; k < video.packets.size(); ++k) {
    const IndexPacket& packet = video.packets[k];
    for (const Mark& mark : packet.marks) {
      const std::uint64_t at =
          video.stream_offset[k] + static_cast<std::uint64_t>(mark.offset) - packet.pes_header_length;
      if (mark.type == MarkType::START) {
        EXPECT_TRUE(found.empty() || found.back().end) << "start at " << at << " inside an access point";
        found.push_back({at, std::nullopt});
      } else {
        EXPECT_TRUE(!found.empty() && !found.back().end) << "end at " << at << " outside an access point";
        if (!found.empty()) found.back().end = at;
      }
    }
  }
  return found;
}

}  // namespace Halvern::IndexGen::Testing
