#pragma once

// What RTSP trick-play tests read of a stream: the RTP packets and answers
// of an RTSP connection that carries interleaved data, the schedule's time
// of each RTP packet, and the pictures of trick frames, each led by a
// packet whose PCR carries the frame's NPT.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control/http_fixture.h"
#include "support/ts_packets.h"

namespace RTPPictures {

constexpr std::size_t TS_PACKET = 188;

// A picture received: the NPT its trick frame is stamped with (the PCR of
// its first packet) and when that packet was due, in seconds after the
// play's first packet was.
struct Picture {
  double due;
  double npt;
};

// The least-squares slope of NPT against due time of the pictures due from
// `from` to `to`: seconds of the asset a second of the stream's schedule;
// NaN with fewer than three.
inline double pace(const std::vector<Picture>& pictures, double from, double to) {
  double n = 0, st = 0, sn = 0, stt = 0, stn = 0;
  for (const Picture& p : pictures) {
    if (p.due < from || p.due > to) continue;
    n += 1;
    st += p.due;
    sn += p.npt;
    stt += p.due * p.due;
    stn += p.due * p.npt;
  }
  const double spread = n * stt - st * st;
  return n < 3 || spread <= 0 ? NAN : (n * stn - st * sn) / spread;
}

// The due times of RTP packets, from their time stamps: when the stream's
// schedule had each due, not when it arrived.
class DueClock {
public:
  // Seconds after the first packet since `restart`.
  double due_of(const std::uint8_t* rtp) {
    const std::uint32_t stamp = static_cast<std::uint32_t>(rtp[4]) << 24 | static_cast<std::uint32_t>(rtp[5]) << 16 |
                                static_cast<std::uint32_t>(rtp[6]) << 8 | rtp[7];
    // The stamps keep the low 32 bits of 90 kHz ticks: differences wrap.
    if (last)
      due += static_cast<std::int32_t>(stamp - *last) / 90000.0;
    else
      due = 0;
    last = stamp;
    return due;
  }
  void restart() { last.reset(); }
  double latest() const { return due; }

private:
  std::optional<std::uint32_t> last;
  double due = 0;
};

// The pictures of the TS packets from `at` on, due at `due`.
inline void add_pictures(const std::uint8_t* packets, std::size_t length, double due, std::vector<Picture>& out) {
  for (std::size_t at = 0; at + TS_PACKET <= length; at += TS_PACKET) {
    const std::int64_t pcr = TestSupport::pcr_ticks(packets + at);
    if (pcr >= 0) out.push_back({due, static_cast<double>(pcr) / 27e6});
  }
}

// Takes the whole interleaved frames and answers at the front of `in`, what
// an RTSP connection has brought: each frame of channel 0 to `rtp`, each
// answer with its body to `answer`. What is not whole yet stays.
inline void split_rtsp(std::string& in, const std::function<void(const std::string&)>& rtp,
                       const std::function<void(const HTTPTest::Head&, const std::string&)>& answer) {
  for (;;) {
    if (in.size() >= 4 && in[0] == '$') {
      const std::size_t length = static_cast<std::uint8_t>(in[2]) << 8 | static_cast<std::uint8_t>(in[3]);
      if (in.size() < 4 + length) return;
      if (in[1] == 0) rtp(in.substr(4, length));
      in.erase(0, 4 + length);
      continue;
    }
    const std::size_t head_end = in.find("\r\n\r\n");
    if (in.empty() || head_end == std::string::npos) return;
    const HTTPTest::Head head = HTTPTest::parse_head(in.substr(0, head_end + 4));
    const std::size_t body_length = std::strtoul(head.get("Content-Length").c_str(), nullptr, 10);
    if (in.size() < head_end + 4 + body_length) return;
    const std::string body = in.substr(head_end + 4, body_length);
    in.erase(0, head_end + 4 + body_length);
    answer(head, body);
  }
}

}  // namespace RTPPictures
