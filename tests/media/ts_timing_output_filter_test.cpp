#include "media/ts_timing_output_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "foundation/misc/segment_buffer.h"
#include "media/mpeg/clock.h"
#include "support/hex.h"
#include "support/ts_packets.h"
#include "support/xml_text.h"

namespace Halvern::Streamer {
namespace {

using TestSupport::pcr_ticks;
using TestSupport::pes_header;
using TestSupport::ts_packet;
using TestSupport::TsPacket;

constexpr std::uint16_t VIDEO_STREAM_PID = 0x100;
constexpr SendFlags TRICK_SEND = SendFlags::TRICK_PLAY | SendFlags::SHORT_ALLOWED;

std::int64_t pcr_of(double seconds) { return std::llround(seconds * Torvex::MPEG::PCR_RATE); }
std::int64_t stamp_of(double seconds) { return std::llround(seconds * Torvex::MPEG::TIME_STAMP_RATE); }

class TSTimingFilterTest : public ::testing::Test {
protected:
  void make(const std::string& settings = "<normal play='yes'/><trick mode='yes'/>") {
    element = TestSupport::parse_xml("<ts-timing-adjust>" + settings + "</ts-timing-adjust>");
    filter = std::make_unique<TSTimingOutputFilter>(*element);
  }

  // Passes the packets through the filter as one unit of one segment.
  std::vector<TsPacket> pass(std::vector<TsPacket> packets, double now, SendFlags flags = SendFlags::NONE) {
    Torvex::Misc::SegmentBuffer data;
    for (auto& packet : packets) data.add({nullptr, packet.data(), packet.size()});
    std::vector<Destination> none;
    filter->filter(data, none, flags, now, 0);
    return packets;
  }

  // A PCR packet at `pcr` seconds handled at `now`: the PCR sent, in ticks.
  std::int64_t send_pcr(double pcr, double now, SendFlags flags = SendFlags::NONE) {
    return pcr_ticks(pass({ts_packet(VIDEO_STREAM_PID, 0, pcr, "", false)}, now, flags)[0].data());
  }

  // One packet of `pid` with a PCR (negative: none) and a PES header (empty:
  // none), handled at `now`: the packet sent.
  TsPacket send(std::uint16_t pid, double pcr, const std::string& pes, double now, SendFlags flags = SendFlags::NONE) {
    return pass({ts_packet(pid, 0, pcr, pes, !pes.empty())}, now, flags)[0];
  }

  // A filter timing each packet 10 ms after the one before, that has sent
  // two pictures a frame of 0.04 s apart (shown at 10.74 and 10.78) with
  // PCRs 10.00 and 10.04 at now 5.00 and 5.04.
  void make_after_two_pictures() {
    make();
    filter->set_due_times(&packet_time);
    send(VIDEO_STREAM_PID, 10.00, pes_header(0xE0, 10.74, 10.70), 5.00);
    send(VIDEO_STREAM_PID, 10.04, pes_header(0xE0, 10.78, 10.74), 5.04);
  }

  // A splice of pictures a frame of 0.04 s long.
  static Splice picture_splice(double pcr, std::uint64_t pcr_at, double earliest_pts, double first_dts) {
    Splice splice;
    splice.pcr = static_cast<std::uint64_t>(pcr_of(pcr));
    splice.pcr_at = pcr_at;
    splice.streams[0] = {VIDEO_STREAM_PID, StreamKind::VIDEO, static_cast<std::uint64_t>(stamp_of(earliest_pts)),
                         static_cast<std::uint64_t>(stamp_of(first_dts)), 3600};
    splice.count = 1;
    return splice;
  }

  const DueTimes packet_time{0.01 / 188};  // 10 ms a packet
  std::unique_ptr<Torvex::XML::Element> element;
  std::unique_ptr<TSTimingOutputFilter> filter;
};

TEST_F(TSTimingFilterTest, IdleUnlessItsModeIsOn) {
  make("");
  const TsPacket pcr = ts_packet(VIDEO_STREAM_PID, 3, 10.0, "", false);
  const TsPacket jump = ts_packet(VIDEO_STREAM_PID, 4, 100.0, "", false);
  for (SendFlags flags : {SendFlags::NONE, TRICK_SEND}) {
    EXPECT_EQ(pass({pcr}, 5.0, flags)[0], pcr);
    EXPECT_EQ(pass({jump}, 5.2, flags)[0], jump);
  }
  EXPECT_EQ(filter->get_offset(), 0);
}

TEST_F(TSTimingFilterTest, AJumpMovesTheClockOnFromThePcrSentLast) {
  make();
  // Small regular steps go out byte for byte.
  for (double step : {0.0, 0.04, 0.08}) {
    const std::vector<TsPacket> in = {
        ts_packet(VIDEO_STREAM_PID, 1, 10.0 + step, "", false),
        ts_packet(VIDEO_STREAM_PID, 2, -1, pes_header(0xE0, 10.5 + step, 10.4 + step), true)};
    EXPECT_EQ(pass(in, 5.0 + step), in);
  }
  // 90 s ahead, 0.12 s of real time later: sent 0.12 s after the last PCR.
  EXPECT_EQ(send_pcr(100.0, 5.20), pcr_of(10.20));
  EXPECT_NEAR(filter->get_offset(), 89.80, 1e-9);
  const auto out = pass({ts_packet(VIDEO_STREAM_PID, 3, -1, pes_header(0xE0, 100.5, 100.4), true)}, 5.22);
  EXPECT_EQ(TestSupport::pts_ticks(out[0].data()), stamp_of(10.70));
  EXPECT_EQ(TestSupport::dts_ticks(out[0].data()), stamp_of(10.60));
}

// The packets of a unit are due one after the other: a jump in the same
// unit as the PCR before it, or in a unit due at once after it (a stream
// catching up sends both in one go), moves the clock on by the time the
// packets between take, never repeating a PCR; a unit due later adds the
// time between.
TEST_F(TSTimingFilterTest, AJumpFollowsWhenItsPacketWasDue) {
  const TsPacket filler = ts_packet(VIDEO_STREAM_PID, 0, -1, std::string(184, '\0'), false);
  const TsPacket first = ts_packet(VIDEO_STREAM_PID, 0, 10.00, "", false);
  const TsPacket second = ts_packet(VIDEO_STREAM_PID, 0, 10.02, "", false);  // two packets on
  struct Jump {
    double pcr;
    double now;  // when its unit, a filler and the jump, is due
    double sent;
  };
  struct Case {
    const char* what;
    bool same_unit;  // the first jump rides in the unit of the PCRs before it, due at 5.0
    std::vector<Jump> jumps;
  } cases[] = {
      {"in the same unit", true, {{100.0, 5.0, 10.04}}},
      {"in the unit due right after", false, {{100.0, 5.03, 10.04}}},
      {"one jump after another", false, {{100.0, 5.03, 10.04}, {50.0, 5.05, 10.06}}},
      {"later than the packets were due", false, {{100.0, 5.30, 10.31}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    filter->set_due_times(&packet_time);
    if (c.same_unit) {
      const auto out =
          pass({first, filler, second, filler, ts_packet(VIDEO_STREAM_PID, 0, c.jumps[0].pcr, "", false)}, 5.0);
      EXPECT_NEAR(static_cast<double>(pcr_ticks(out[4].data())), static_cast<double>(pcr_of(c.jumps[0].sent)), 1);
      continue;
    }
    pass({first, filler, second}, 5.0);
    for (std::size_t i = 0; i < c.jumps.size(); ++i) {
      const auto out = pass({filler, ts_packet(VIDEO_STREAM_PID, 0, c.jumps[i].pcr, "", false)}, c.jumps[i].now);
      EXPECT_NEAR(static_cast<double>(pcr_ticks(out[1].data())), static_cast<double>(pcr_of(c.jumps[i].sent)), 1) << i;
    }
  }
}

// In trick play every PCR is a jump: the frames, a GOP or two apart, are
// spread over the time until the next is due.
TEST_F(TSTimingFilterTest, WhatCountsAsAJump) {
  struct Case {
    const char* what;
    std::string settings;
    double second_pcr;  // after a PCR of 50 s at now 1.0
    double second_now;
    double offset;  // expected afterwards
    SendFlags flags = SendFlags::NONE;
  } cases[] = {
      {"a step back", "", 20.0, 1.04, -30.04},
      {"a step forward below the delta", "", 50.5, 1.04, 0},
      {"a step of exactly the delta", "", 51.0, 1.04, 0.96},
      {"any step with a delta of 0", "<discontinuity delta='0'/>", 50.02, 1.04, -0.02},
      {"a step beyond a larger delta", "<discontinuity delta='5'/>", 54.0, 1.04, 0},
      {"no step: a clip of one PCR looped", "", 50.0, 1.04, -0.04},
      {"a step forward below the delta in trick play", "<trick mode='yes'/>", 50.48, 1.24, 0.24, TRICK_SEND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(c.settings + "<normal play='yes'/>");
    send_pcr(50.0, 1.0, c.flags);
    const std::int64_t sent = send_pcr(c.second_pcr, c.second_now, c.flags);
    EXPECT_NEAR(filter->get_offset(), c.offset, 1e-9);
    EXPECT_EQ(sent, pcr_of(c.second_pcr - c.offset));
  }
}

TEST_F(TSTimingFilterTest, WithADeltaOf0ThePcrsFollowRealTime) {
  make("<discontinuity delta='0'/><normal play='yes'/>");
  EXPECT_EQ(send_pcr(7.0, 2.0), pcr_of(7.0));
  EXPECT_EQ(send_pcr(7.5, 2.1), pcr_of(7.1));
  EXPECT_EQ(send_pcr(3.0, 2.25), pcr_of(7.25));
}

TEST_F(TSTimingFilterTest, StampsBelowTheOffsetWrapRoundTheClock) {
  make();
  send_pcr(1.0, 0.0);
  EXPECT_EQ(send_pcr(5000.0, 0.04), pcr_of(1.04));
  // An audio frame stamped before the jump's PCR now lies before 0: it wraps
  // round the 33-bit clock and keeps its place in the header.
  const std::string header = pes_header(0xC0, 4998.9);
  const auto out = pass({ts_packet(0x101, 0, -1, header, true)}, 0.05);
  const std::int64_t wrapped = static_cast<std::int64_t>(Torvex::MPEG::TIME_STAMP_MODULUS) - stamp_of(0.06);
  EXPECT_EQ(TestSupport::pts_ticks(out[0].data()), wrapped);
  const std::string header_out(out[0].end() - static_cast<long>(header.size()), out[0].end());
  EXPECT_EQ(header_out.substr(0, 9), header.substr(0, 9));  // same flags and header length

  // A source clock that wraps is a step back like any other.
  make();
  const double top = static_cast<double>(Torvex::MPEG::TIME_STAMP_MODULUS) / Torvex::MPEG::TIME_STAMP_RATE;
  send_pcr(top - 0.02, 10.0);
  EXPECT_EQ(send_pcr(0.02, 10.04), pcr_of(0.02));  // forward by 0.04 on the wrapped clock: still no jump...
  EXPECT_NEAR(filter->get_offset(), -top, 1e-6);   // ...though the offset had to take the wrap
}

TEST_F(TSTimingFilterTest, OnlyTheTimeFieldsChange) {
  make();
  send_pcr(1.0, 0.0);
  send_pcr(30.0, 0.04);
  // A PCR-only packet keeps its counter and the rest of its adaptation
  // field (a splice countdown and private data here).
  TsPacket pcr_only = ts_packet(VIDEO_STREAM_PID, 9, 31.0, "", false);
  pcr_only[5] |= 0x0C;  // splicing point and private data flags
  pcr_only[12] = 0x05;  // splice countdown
  pcr_only[13] = 0x02;  // private data length
  pcr_only[14] = 0xAB;
  pcr_only[15] = 0xCD;
  TsPacket out = pass({pcr_only}, 1.0)[0];
  EXPECT_NE(pcr_ticks(out.data()), pcr_ticks(pcr_only.data()));
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i >= 6 && i <= 11) continue;  // the PCR
    EXPECT_EQ(out[i], pcr_only[i]) << "byte " << i;
  }
}

TEST_F(TSTimingFilterTest, PacketsAcrossSegmentsAreAdjustedWhole) {
  make();
  send_pcr(1.0, 0.0);
  send_pcr(30.0, 0.04);  // offset 28.96
  std::vector<TsPacket> packets = {ts_packet(VIDEO_STREAM_PID, 0, -1, std::string(184, '\0'), false),
                                   ts_packet(VIDEO_STREAM_PID, 1, 30.1, pes_header(0xE0, 30.6, 30.5), true)};
  std::vector<std::uint8_t> bytes(packets[0].begin(), packets[0].end());
  bytes.insert(bytes.end(), packets[1].begin(), packets[1].end());
  // The cut falls inside the second packet's PCR.
  Torvex::Misc::SegmentBuffer data;
  data.add({nullptr, bytes.data(), 196});
  data.add({nullptr, bytes.data() + 196, bytes.size() - 196});
  std::vector<Destination> none;
  filter->filter(data, none, SendFlags::NONE, 0.1, 0);
  EXPECT_EQ(pcr_ticks(bytes.data() + 188), pcr_of(30.1 - 28.96));
  EXPECT_EQ(TestSupport::pts_ticks(bytes.data() + 188), stamp_of(30.6 - 28.96));
}

TEST_F(TSTimingFilterTest, TimeSpentIdleCountsInTheNextStep) {
  make("<normal play='yes'/>");
  send_pcr(10.0, 1.0);
  // Trick play goes by untouched and unseen...
  EXPECT_EQ(send_pcr(200.0, 1.5, TRICK_SEND), pcr_of(200.0));
  // ...so back in normal play, a seek to 60 s two seconds after the last PCR
  // the filter saw goes out two seconds after it.
  EXPECT_EQ(send_pcr(60.0, 3.0), pcr_of(12.0));
}

// A clip whose pictures outlast its packets: looped with the PCR running on,
// its first frame would come sooner than one frame after the last one sent,
// so the stamps move on by the shortfall, the stream is to send nothing for
// as long, and the PCR after that pause moves on by the same.
TEST_F(TSTimingFilterTest, TheFirstFrameAfterAJumpComesOneFrameAfterTheLast) {
  struct Frame {
    double dts, pts;
  };
  struct Case {
    const char* what;
    Frame before[2];  // with the PCRs 10.00 and 10.04 at now 5.00 and 5.04
    Frame after;      // with the PCR 2.00 at now 5.08, which goes out as 10.08
    SendFlags flags;  // of the units from the jump on
    Frame sent;
    double pause;          // asked for after that unit
    double next_pcr_sent;  // of the PCR 2.04, due 0.04 s and the pause later
  } cases[] = {
      {"the stamps lead the PCR by less after the jump",
       {{10.70, 10.74}, {10.74, 10.78}},
       {2.67, 2.71},
       SendFlags::NONE,
       {10.78, 10.82},
       0.03,
       10.15},
      {"they lead it by more",
       {{10.70, 10.74}, {10.74, 10.78}},
       {2.75, 2.79},
       SendFlags::NONE,
       {10.83, 10.87},
       0,
       10.12},
      {"a reordered picture was shown last",
       {{10.70, 10.82}, {10.74, 10.74}},
       {2.70, 2.74},
       SendFlags::NONE,
       {10.82, 10.86},
       0.04,
       10.16},
      {"a shortfall of the delta is not made up",
       {{10.70, 10.74}, {10.74, 10.78}},
       {1.50, 1.54},
       SendFlags::NONE,
       {9.58, 9.62},
       0,
       10.12},
      {"trick play", {{10.70, 10.74}, {10.74, 10.78}}, {2.67, 2.71}, TRICK_SEND, {10.75, 10.79}, 0, 10.12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    send(VIDEO_STREAM_PID, 10.00, pes_header(0xE0, c.before[0].pts, c.before[0].dts), 5.00);
    send(VIDEO_STREAM_PID, 10.04, pes_header(0xE0, c.before[1].pts, c.before[1].dts), 5.04);
    const TsPacket out = send(VIDEO_STREAM_PID, 2.00, pes_header(0xE0, c.after.pts, c.after.dts), 5.08, c.flags);
    EXPECT_EQ(pcr_ticks(out.data()), pcr_of(10.08));
    EXPECT_EQ(TestSupport::dts_ticks(out.data()), stamp_of(c.sent.dts));
    EXPECT_EQ(TestSupport::pts_ticks(out.data()), stamp_of(c.sent.pts));
    const double pause = filter->take_pause();
    EXPECT_NEAR(pause, c.pause, 1e-9);
    EXPECT_EQ(filter->take_pause(), 0);  // taken
    EXPECT_EQ(send_pcr(2.04, 5.12 + pause, c.flags), pcr_of(c.next_pcr_sent));
  }
}

// The pause comes after the unit that needs it: a PCR in the same unit
// after the late PES goes out before the pause and keeps to the clock
// before it; the PCR after the pause moves on by it, and the stamps keep
// the place they moved to.
TEST_F(TSTimingFilterTest, APauseFollowsItsUnitAndMovesTheNextPCR) {
  make();
  send(VIDEO_STREAM_PID, 10.00, pes_header(0xE0, 10.74, 10.70), 5.00);
  send(VIDEO_STREAM_PID, 10.04, pes_header(0xE0, 10.78, 10.74), 5.04);
  const auto unit = pass({ts_packet(VIDEO_STREAM_PID, 0, 2.00, pes_header(0xE0, 2.71, 2.67), true),
                          ts_packet(VIDEO_STREAM_PID, 0, 2.01, "", false)},
                         5.08);
  EXPECT_EQ(TestSupport::dts_ticks(unit[0].data()), stamp_of(10.78));
  EXPECT_EQ(pcr_ticks(unit[1].data()), pcr_of(10.09));
  EXPECT_NEAR(filter->take_pause(), 0.03, 1e-9);
  const TsPacket later = send(VIDEO_STREAM_PID, 2.05, pes_header(0xE0, 2.75, 2.71), 5.16);
  EXPECT_EQ(pcr_ticks(later.data()), pcr_of(10.16));
  EXPECT_EQ(TestSupport::dts_ticks(later.data()), stamp_of(10.82));
}

// A pause lengthens the PCR interval it falls into, which may not exceed
// 100 ms: with PCRs 80 ms apart, a shortfall of 60 ms is paid 20 ms at a
// time, one pause per interval, and each PCR moves on by the pause before
// it. The stamps take the whole shortfall at once.
TEST_F(TSTimingFilterTest, ALongShortfallIsPaidInPiecesThatKeepThePCRIntervalShort) {
  make();
  send(VIDEO_STREAM_PID, 10.00, pes_header(0xE0, 10.74, 10.70), 5.00);
  send(VIDEO_STREAM_PID, 10.08, pes_header(0xE0, 10.82, 10.78), 5.08);
  // The picture after the jump, in its place at 10.84, must follow 10.78
  // and 10.82 by a frame of 0.08 s.
  const TsPacket jump = send(VIDEO_STREAM_PID, 2.00, pes_header(0xE0, 2.68, 2.68), 5.16);
  EXPECT_EQ(pcr_ticks(jump.data()), pcr_of(10.16));
  EXPECT_EQ(TestSupport::dts_ticks(jump.data()), stamp_of(10.90));
  double now = 5.16, pcr = 2.00;
  std::vector<double> pauses, sent;
  for (int i = 0; i < 4; ++i) {
    pauses.push_back(filter->take_pause());
    EXPECT_EQ(filter->take_pause(), 0);  // one per interval
    now += 0.08 + pauses.back();
    pcr += 0.08;
    sent.push_back(static_cast<double>(send_pcr(pcr, now)) / Torvex::MPEG::PCR_RATE);
  }
  const std::vector<double> expected_pauses = {0.02, 0.02, 0.02, 0.0};
  const std::vector<double> expected_sent = {10.26, 10.36, 10.46, 10.54};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(pauses[i], expected_pauses[i], 1e-9) << i;
    EXPECT_NEAR(sent[i], expected_sent[i], 1e-9) << i;
  }
  // The stamps stay where they moved.
  const TsPacket next = send(VIDEO_STREAM_PID, -1, pes_header(0xE0, 2.76, 2.76), now);
  EXPECT_EQ(TestSupport::dts_ticks(next.data()), stamp_of(10.98));
}

// An audio stream's last PES of a clip is often short; the next one must
// follow where it ends, not where a whole one would. Without frames the
// filter can read, the PES is taken to play in proportion to its length.
TEST_F(TSTimingFilterTest, AShortLastPESEndsSooner) {
  constexpr std::uint16_t AUDIO_PID = 0x101;
  constexpr int FRAME = 384;  // bytes of one audio frame of 0.024 s
  struct Case {
    int last_frames;
    double sent;  // of the first PES after the jump, read as 3.05
  } cases[] = {{6, 11.180}, {7, 11.204}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last_frames);
    make();
    const double dts[] = {10.700, 10.868, 11.036};
    const int frames[] = {7, 7, c.last_frames};
    for (int i = 0; i < 3; ++i) {
      const double now = 5.00 + 0.04 * i;
      send_pcr(10.00 + 0.04 * i, now);
      send(AUDIO_PID, -1, pes_header(0xC0, dts[i], -1, frames[i] * FRAME), now);
    }
    send_pcr(2.00, 5.12);  // goes out as 10.12
    const TsPacket out = send(AUDIO_PID, -1, pes_header(0xC0, 3.05, -1, 7 * FRAME), 5.12);
    EXPECT_EQ(TestSupport::pts_ticks(out.data()), stamp_of(c.sent));
  }
}

// Frames the filter can read tell how long a PES plays, whatever their
// sizes: the PES after a jump follows the last one's three frames, though
// they take more bytes than the four of the PES before.
TEST_F(TSTimingFilterTest, AnAudioPESPlaysAsLongAsItsFrames) {
  constexpr std::uint16_t AUDIO_PID = 0x101;
  constexpr std::int64_t FRAME = 1920;  // 90 kHz ticks of 1024 samples at 48 kHz
  const auto seconds = [](std::int64_t ticks) { return static_cast<double>(ticks) / Torvex::MPEG::TIME_STAMP_RATE; };
  make();
  const std::int64_t first = stamp_of(10.70);
  const std::string four = TestSupport::adts_frame(40) + TestSupport::adts_frame(40) + TestSupport::adts_frame(40) +
                           TestSupport::adts_frame(40);
  send_pcr(10.00, 5.00);
  send(AUDIO_PID, -1, pes_header(0xC0, seconds(first), -1, 160) + four, 5.00);
  // Three frames of 280 bytes across two packets.
  const std::string three = TestSupport::adts_frame(100) + TestSupport::adts_frame(30) + TestSupport::adts_frame(150);
  const std::string header = pes_header(0xC0, seconds(first + 4 * FRAME), -1, 280);
  const std::size_t head = 184 - header.size();
  send_pcr(10.04, 5.04);
  pass({ts_packet(AUDIO_PID, 1, -1, header + three.substr(0, head), true),
        ts_packet(AUDIO_PID, 2, -1, three.substr(head), false)},
       5.04);
  send_pcr(2.00, 5.08);  // goes out as 10.08
  const TsPacket out = send(AUDIO_PID, -1, pes_header(0xC0, 2.70, -1, 160) + four, 5.08);
  EXPECT_EQ(TestSupport::pts_ticks(out.data()), first + 7 * FRAME);
}

// The data after a jump may start with a PES before its first PCR: that PES
// still follows its stream's last one, and so do the rest.
TEST_F(TSTimingFilterTest, APESBeforeTheJumpsPCRFollowsItsStream) {
  make();
  std::vector<std::int64_t> sent;
  auto dts_sent = [&](const TsPacket& packet) { sent.push_back(TestSupport::dts_ticks(packet.data())); };
  dts_sent(send(VIDEO_STREAM_PID, 10.00, pes_header(0xE0, 10.74, 10.70), 5.00));
  dts_sent(send(VIDEO_STREAM_PID, 10.04, pes_header(0xE0, 10.78, 10.74), 5.04));
  dts_sent(send(VIDEO_STREAM_PID, -1, pes_header(0xE0, 2.74, 2.70), 5.08));
  dts_sent(send(VIDEO_STREAM_PID, -1, pes_header(0xE0, 2.78, 2.74), 5.12));
  // Three packets after the PCR 10.04, due 0.12 s after it: 10.16.
  const TsPacket jump = send(VIDEO_STREAM_PID, 2.00, pes_header(0xE0, 2.82, 2.78), 5.16);
  dts_sent(jump);
  EXPECT_EQ(pcr_ticks(jump.data()), pcr_of(10.16));
  EXPECT_EQ(sent, (std::vector<std::int64_t>{stamp_of(10.70), stamp_of(10.74), stamp_of(10.78), stamp_of(10.82),
                                             stamp_of(10.94)}));
}

// Where the stream says that the data jumps and what the new stretch
// begins with, the whole shift is settled at the stretch's first packet,
// before any of its PES goes: pictures in decode order and sound that
// comes late in the stretch move on by as much as the first, so that the
// earliest picture and sound follow the last ones before the jump, the
// pictures by whole frames, and nothing moves once the stretch is under
// way. Before the jump: pictures shown up to 10.78 s (DTS up to 10.74), a
// frame 0.04 s, and sound up to 10.822667 s; the new stretch's PCR is 2.00.
TEST_F(TSTimingFilterTest, ASpliceSettlesTheWholeStretchBeforeItsFirstPacket) {
  constexpr std::uint16_t AUDIO_PID = 0x101;
  const std::string two_frames = TestSupport::adts_frame(40) + TestSupport::adts_frame(40);
  const TsPacket pcr = ts_packet(VIDEO_STREAM_PID, 0, 2.00, "", false);
  const TsPacket audio = ts_packet(AUDIO_PID, 0, -1, pes_header(0xC0, 2.65, -1, 80) + two_frames, true);
  const TsPacket intra = ts_packet(VIDEO_STREAM_PID, 0, -1, pes_header(0xE0, 2.70, 2.62), true);
  const TsPacket bidir = ts_packet(VIDEO_STREAM_PID, 0, -1, pes_header(0xE0, 2.66, 2.66), true);
  const TsPacket tail = ts_packet(VIDEO_STREAM_PID, 0, -1, std::string(184, '\0'), false);
  struct Case {
    const char* what;
    std::vector<TsPacket> unit;  // due 5.08, 10 ms a packet
    std::uint64_t at;            // where the stretch begins in it
    std::uint64_t pcr_at;        // its PCR, from there
    double pcr;                  // as the splice gives it
    bool pcr_seen;               // the PCRs before the jump went out
    SendFlags flags;
    bool settles;  // else the unit goes out as it would without the splice
    Splice::Cause cause = Splice::Cause::MOVED;
  } cases[] = {
      {"the PCR first", {pcr, audio, intra, bidir}, 0, 0, 2.00, true, SendFlags::NONE, true},
      {"the PES before the PCR", {audio, intra, bidir, pcr}, 0, 3 * 188, 2.00, true, SendFlags::NONE, true},
      {"the stretch inside the unit", {tail, pcr, audio, intra, bidir}, 188, 0, 2.00, true, SendFlags::NONE, true},
      {"the next item going on",
       {audio, intra, bidir},
       0,
       0,
       10.08,
       true,
       SendFlags::NONE,
       false,
       Splice::Cause::NEXT_ITEM},
      {"nothing sent before", {audio, intra, bidir}, 0, 0, 2.00, false, SendFlags::NONE, false},
      {"trick play", {audio, intra, bidir}, 0, 0, 2.00, true, TRICK_SEND, false},
  };
  // The PES stamps sent (PTS of the sound, the intra and the bidirectional
  // picture, then the intra's DTS), and the pause asked for after the unit.
  const auto play = [&](const Case& c, bool with_splice) {
    make();
    filter->set_due_times(&packet_time);
    if (c.pcr_seen) {
      send(VIDEO_STREAM_PID, 10.00, pes_header(0xE0, 10.74, 10.70), 5.00);
      send(VIDEO_STREAM_PID, 10.04, pes_header(0xE0, 10.78, 10.74), 5.04);
      send(AUDIO_PID, -1, pes_header(0xC0, 10.78, -1, 80) + two_frames, 5.04);
    }
    Splice splice;
    splice.pcr = static_cast<std::uint64_t>(pcr_of(c.pcr));
    splice.pcr_at = c.pcr_at;
    splice.streams[0] = {VIDEO_STREAM_PID, StreamKind::VIDEO, static_cast<std::uint64_t>(stamp_of(2.66)),
                         static_cast<std::uint64_t>(stamp_of(2.62)), 3600};
    splice.streams[1] = {AUDIO_PID, StreamKind::AUDIO, static_cast<std::uint64_t>(stamp_of(2.65)),
                         static_cast<std::uint64_t>(stamp_of(2.65)), 0};
    splice.count = 2;
    splice.cause = c.cause;
    if (with_splice) filter->set_splice(&splice, c.at);
    std::vector<std::int64_t> stamps;
    std::int64_t intra_dts = -1;
    for (const TsPacket& packet : pass(c.unit, 5.08, c.flags)) {
      if (TestSupport::pts_ticks(packet.data()) < 0) continue;
      stamps.push_back(TestSupport::pts_ticks(packet.data()));
      if (intra_dts < 0) intra_dts = TestSupport::dts_ticks(packet.data());
    }
    stamps.push_back(intra_dts);
    return std::make_pair(stamps, filter->take_pause());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [stamps, pause] = play(c, true);
    if (!c.settles) {
      EXPECT_EQ(std::make_pair(stamps, pause), play(c, false));
      continue;
    }
    // The PCR goes on from 10.04 by the time to its packet: 40 to 70 ms.
    // However far, the pictures fall short by less than the sound (which
    // ends at 10.822667): the shift is the sound's, rounded up so that the
    // earliest picture comes two whole frames after 10.78. The pause that
    // pays it is 60 ms at most.
    EXPECT_EQ(stamps, (std::vector<std::int64_t>{stamp_of(10.85), stamp_of(10.90), stamp_of(10.86), stamp_of(10.82)}));
    EXPECT_NEAR(pause, 0.06, 1e-9);
  }
}

// The shift holds for the whole stretch, whenever its first PCR comes: that
// PCR keeps to real time, and what the guess of its due time missed is paid
// as a pause.
TEST_F(TSTimingFilterTest, ASettledShiftHoldsWhenThePcrComesLate) {
  make_after_two_pictures();
  const Splice splice = picture_splice(2.00, 188, 2.70, 2.66);
  filter->set_splice(&splice, 0);
  // The PCR is guessed due at 5.09, 10.09 as sent: the picture shown at 2.70
  // would come at 10.79, and goes at 10.82.
  const TsPacket first = send(VIDEO_STREAM_PID, -1, pes_header(0xE0, 2.70, 2.66), 5.08);
  EXPECT_EQ(TestSupport::pts_ticks(first.data()), stamp_of(10.82));
  // It comes 20 ms late.
  EXPECT_EQ(send_pcr(2.00, 5.11), pcr_of(10.11));
  const TsPacket next = send(VIDEO_STREAM_PID, -1, pes_header(0xE0, 2.74, 2.70), 5.12);
  EXPECT_EQ(TestSupport::pts_ticks(next.data()), stamp_of(10.86));
  EXPECT_NEAR(filter->take_pause(), 0.01, 1e-9);
}

// A jump the stream tells of is one however short its step forward: a seek
// to the next access point but one goes on from the last PCR by the real
// time between, not by its step.
TEST_F(TSTimingFilterTest, ASplicesShortStepForwardIsAJump) {
  make_after_two_pictures();
  const Splice splice = picture_splice(10.84, 0, 11.58, 11.54);
  filter->set_splice(&splice, 0);
  const auto out = pass({ts_packet(VIDEO_STREAM_PID, 0, 10.84, "", false),
                         ts_packet(VIDEO_STREAM_PID, 0, -1, pes_header(0xE0, 11.58, 11.54), true)},
                        5.08);
  EXPECT_EQ(pcr_ticks(out[0].data()), pcr_of(10.08));
  EXPECT_EQ(TestSupport::pts_ticks(out[1].data()), stamp_of(10.82));
  EXPECT_EQ(TestSupport::dts_ticks(out[1].data()), stamp_of(10.78));
}

// Where the stream moved, the stretch spliced on is a jump, and its PCR
// keeps to when its packet was due, however near its own step comes to
// that time: a seek half a second on whose first packet is due a stream
// thread's period or two later or sooner than that step (the stream waited
// that much longer or shorter before it went on) must not pass for the
// data going on.
TEST_F(TSTimingFilterTest, ASplicedPcrKeepsToWhenItsPacketWasDueHoweverNearItsOwnStep) {
  struct Case {
    const char* what;
    double pcr;  // as the stretch gives it, after 10.04 sent at 5.04
    double due;  // of its packet, the stretch's first
    double sent;
  } cases[] = {
      {"one PCR on, due by its step", 10.08, 5.08, 10.08},
      {"half a second on, due a period after its step", 10.54, 5.55, 10.55},
      {"half a second on, due two periods after its step", 10.54, 5.56, 10.56},
      {"half a second on, due a period before its step", 10.54, 5.53, 10.53},
      {"two PCRs on, due a period after its step", 10.12, 5.13, 10.13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_after_two_pictures();
    const Splice splice = picture_splice(c.pcr, 0, c.pcr + 0.74, c.pcr + 0.70);
    filter->set_splice(&splice, 0);
    const TsPacket in = ts_packet(VIDEO_STREAM_PID, 0, c.pcr, "", false);
    const TsPacket out = pass({in}, c.due)[0];
    EXPECT_NEAR(static_cast<double>(pcr_ticks(out.data())), static_cast<double>(pcr_of(c.sent)), 1);
    if (c.sent == c.pcr) {
      EXPECT_EQ(out, in);
    }
  }
}

// The next item of a playlist goes on from the last when its PCR steps as
// the stream's own PCRs step since the last jump: no further than the
// longest of their steps (at a variable rate, a picture apart however many
// bytes it takes), or than its bytes take at the fastest rate of those
// steps (at a constant rate, a step as long as its bytes); then it goes out
// as it came. Any other step is a jump, and so is any step where the
// stream moved: the PCR then keeps to when its packet was due, 10 ms a
// packet here.
TEST_F(TSTimingFilterTest, TheNextItemGoesOnWhenItsPcrStepsAsTheStreamsOwn) {
  struct Interval {
    double step;  // seconds of PCR; a step back is a jump
    int packets;  // from its PCR's packet to the next one's
  };
  const std::vector<Interval> variable = {{0.08, 10}, {0.08, 2}, {0.08, 3}};
  const std::vector<Interval> constant = {{0.02, 4}, {0.02, 4}, {0.02, 4}};
  struct Case {
    const char* what;
    std::vector<Interval> before;  // the PCRs from 10.00 on, at now 5.00
    Interval cut;                  // the last PCR's packets, then the next item's PCR
    Splice::Cause cause;
    bool goes_on;
  } cases[] = {
      {"a picture on, in fewer bytes than any", variable, {0.08, 1}, Splice::Cause::NEXT_ITEM, true},
      {"a picture on, in more bytes than any", variable, {0.08, 14}, Splice::Cause::NEXT_ITEM, true},
      {"two pictures on", variable, {0.16, 3}, Splice::Cause::NEXT_ITEM, false},
      {"a constant rate's step longer than any", constant, {0.03, 6}, Splice::Cause::NEXT_ITEM, true},
      {"beyond the time its bytes take", constant, {0.04, 6}, Splice::Cause::NEXT_ITEM, false},
      {"a step back", constant, {-0.5, 4}, Splice::Cause::NEXT_ITEM, false},
      {"no step known, within 100 ms", {}, {0.09, 4}, Splice::Cause::NEXT_ITEM, true},
      {"no step known, beyond 100 ms", {}, {0.11, 4}, Splice::Cause::NEXT_ITEM, false},
      {"the pace of the stretch since the last jump",
       {{0.08, 10}, {-5.0, 4}, {0.02, 4}, {0.02, 4}},
       {0.06, 4},
       Splice::Cause::NEXT_ITEM,
       false},
      {"the stream moved", constant, {0.02, 4}, Splice::Cause::MOVED, false},
  };
  const TsPacket filler = ts_packet(VIDEO_STREAM_PID, 0, -1, std::string(184, '\0'), false);
  // A unit of a PCR and the packets after it up to the next PCR's: the PCR
  // sent.
  const auto interval = [&](double pcr, int packets, double now) {
    std::vector<TsPacket> unit = {ts_packet(VIDEO_STREAM_PID, 0, pcr, "", false)};
    unit.insert(unit.end(), static_cast<std::size_t>(packets - 1), filler);
    return pcr_ticks(pass(unit, now)[0].data());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    filter->set_due_times(&packet_time);
    double pcr = 10.00, now = 5.00;
    for (const Interval& i : c.before) {
      interval(pcr, i.packets, now);
      pcr += i.step;
      now += 0.01 * i.packets;
    }
    const std::int64_t last = interval(pcr, c.cut.packets, now);
    Splice splice = picture_splice(pcr + c.cut.step, 0, pcr + c.cut.step + 0.74, pcr + c.cut.step + 0.70);
    splice.cause = c.cause;
    filter->set_splice(&splice, 0);
    const std::int64_t sent = send_pcr(pcr + c.cut.step, now + 0.01 * c.cut.packets);
    EXPECT_NEAR(static_cast<double>(sent - last),
                static_cast<double>(pcr_of(c.goes_on ? c.cut.step : 0.01 * c.cut.packets)), 1);
  }
}

// A stretch settled for whose data went before its first PCR (a seek or a
// change of speed replaced it) leaves no shift behind: the jump that comes
// instead, with a record of its own or without, goes out as it would have
// after none.
TEST_F(TSTimingFilterTest, AStretchSettledForThatNeverComesLeavesNoShiftBehind) {
  const TsPacket filler = ts_packet(VIDEO_STREAM_PID, 0, -1, std::string(184, '\0'), false);
  // Its first picture would come sooner than a frame after the last one
  // sent: settled, its stamps move on.
  const Splice cut_short = picture_splice(2.00, 188, 2.70, 2.66);
  const Splice next = picture_splice(50.00, 0, 50.70, 50.66);
  for (const bool with_record : {false, true}) {
    SCOPED_TRACE(with_record ? "the next jump has a record" : "the next jump has none");
    // The PCR and the picture's stamps sent after the jump.
    const auto play = [&](bool cut) {
      make_after_two_pictures();
      if (cut) {
        filter->set_splice(&cut_short, 0);
        pass({filler}, 5.08);
        // The stream pauses as asked.
        EXPECT_GT(filter->take_pause(), 0);
      }
      if (with_record) filter->set_splice(&next, 0);
      const auto out = pass({ts_packet(VIDEO_STREAM_PID, 0, 50.00, "", false),
                             ts_packet(VIDEO_STREAM_PID, 0, -1, pes_header(0xE0, 50.70, 50.66), true)},
                            5.20);
      return std::vector<std::int64_t>{pcr_ticks(out[0].data()), TestSupport::pts_ticks(out[1].data()),
                                       TestSupport::dts_ticks(out[1].data())};
    };
    const std::vector<std::int64_t> after_none = play(false);
    EXPECT_EQ(after_none[0], pcr_of(10.20));
    EXPECT_EQ(play(true), after_none);
  }
}

// Every PES whose header carries stamps moves by the one shift, whatever
// its stream id. AC-3 and E-AC-3 in private stream 1 follow on by one of
// their frames as MPEG audio does; sparse data (subtitles) only moves;
// padding and private stream 2 have no header for stamps and go out as they
// came, though their bodies look like one. Before the jump: pictures shown
// up to 10.74 s, a frame 0.04 s, and PCRs 10.00 and 10.04; the PCR after it,
// 2.00, goes out as 10.08, so every stamp moves on by 8.08 s and whatever a
// stream of frames falls short by, which the stream pauses for.
TEST_F(TSTimingFilterTest, EveryStreamWithStampsMovesByTheOneShift) {
  constexpr std::uint16_t PRIVATE_PID = 0x102;
  const std::string ac3 = TestSupport::ac3_frame(0x00000040, 128);   // 1536 samples at 48 kHz: 2880 ticks
  const std::string eac3 = TestSupport::ac3_frame(0x003F1480, 128);  // two blocks of 256 samples: 960 ticks
  const std::string subtitle = TestSupport::from_hex("20 00 0F 10 00 01 00 04 00 00 00 00 FF");
  struct Case {
    const char* what;
    std::uint8_t id;
    std::string payload;  // of each of its PES
    std::int64_t before[2];
    std::int64_t after;  // PTS as read
    StreamKind kind;     // as the splice tells it
    // The PTS sent after the jump, at a loop and at a settled splice; -1:
    // the packet goes out untouched.
    std::int64_t loop_sent;
    std::int64_t splice_sent;
  } cases[] = {
      // 10.76 would come 4 ms short of the end of the frame at 10.732; the
      // splice rounds the shortfall up to a whole picture.
      {"AC-3",
       0xBD,
       ac3,
       {stamp_of(10.70), stamp_of(10.732)},
       stamp_of(2.68),
       StreamKind::AUDIO,
       stamp_of(10.732) + 2880,
       stamp_of(10.80)},
      {"E-AC-3",
       0xBD,
       eac3,
       {stamp_of(10.72), stamp_of(10.72) + 960},
       stamp_of(2.66),
       StreamKind::AUDIO,
       stamp_of(10.72) + 1920,
       stamp_of(10.78)},
      // At 10.13 it comes well before its last, at 10.62.
      {"subtitles",
       0xBD,
       subtitle,
       {stamp_of(10.30), stamp_of(10.62)},
       stamp_of(2.05),
       StreamKind::SPARSE,
       stamp_of(10.13),
       stamp_of(10.13)},
      {"padding",
       0xBE,
       std::string(40, '\xFF'),
       {stamp_of(10.70), stamp_of(10.72)},
       stamp_of(2.68),
       StreamKind::SPARSE,
       -1,
       -1},
      {"private stream 2", 0xBF, ac3, {stamp_of(10.70), stamp_of(10.732)}, stamp_of(2.68), StreamKind::SPARSE, -1, -1},
  };
  const auto seconds = [](std::int64_t ticks) { return static_cast<double>(ticks) / Torvex::MPEG::TIME_STAMP_RATE; };
  const auto private_pes = [&](const Case& c, std::int64_t pts) {
    return ts_packet(PRIVATE_PID, 0, -1,
                     pes_header(c.id, seconds(pts), -1, static_cast<int>(c.payload.size())) + c.payload, true);
  };
  for (const Case& c : cases) {
    for (const bool spliced : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (spliced ? ", settled splice" : ", loop"));
      make();
      filter->set_due_times(&packet_time);
      send(VIDEO_STREAM_PID, 10.00, pes_header(0xE0, 10.70), 5.00);
      pass({private_pes(c, c.before[0])}, 5.00);
      send(VIDEO_STREAM_PID, 10.04, pes_header(0xE0, 10.74), 5.04);
      pass({private_pes(c, c.before[1])}, 5.04);
      Splice splice;
      splice.pcr = static_cast<std::uint64_t>(pcr_of(2.00));
      splice.streams[0] = {VIDEO_STREAM_PID, StreamKind::VIDEO, static_cast<std::uint64_t>(stamp_of(2.70)),
                           static_cast<std::uint64_t>(stamp_of(2.70)), 3600};
      splice.streams[1] = {PRIVATE_PID, c.kind, static_cast<std::uint64_t>(c.after),
                           static_cast<std::uint64_t>(c.after), 0};
      splice.count = c.loop_sent < 0 ? 1 : 2;
      if (spliced) filter->set_splice(&splice, 0);
      const TsPacket after = private_pes(c, c.after);
      const auto out = pass({ts_packet(VIDEO_STREAM_PID, 0, 2.00, "", false), after,
                             ts_packet(VIDEO_STREAM_PID, 0, -1, pes_header(0xE0, 2.70), true)},
                            5.08);
      EXPECT_EQ(pcr_ticks(out[0].data()), pcr_of(10.08));
      const std::int64_t shift = TestSupport::pts_ticks(out[2].data()) - stamp_of(2.70);
      const std::int64_t sent = spliced ? c.splice_sent : c.loop_sent;
      if (sent < 0) {
        EXPECT_EQ(out[1], after);
        EXPECT_EQ(shift, stamp_of(8.08));
      } else {
        EXPECT_EQ(TestSupport::pts_ticks(out[1].data()), sent);
        EXPECT_EQ(sent - c.after, shift);
      }
      // What the stamps moved beyond the PCR is paid as a pause.
      EXPECT_NEAR(filter->take_pause(), seconds(shift - stamp_of(8.08)), 1e-9);
    }
  }
}

// The offset is kept in 27 MHz ticks; the stamps take it rounded down, so
// that a stamp never comes closer to its PCR than it was in the data.
TEST_F(TSTimingFilterTest, NoStampMovesCloserToItsPCR) {
  for (int fraction : {0, 1, 150, 299}) {
    SCOPED_TRACE(fraction);
    make();
    send(VIDEO_STREAM_PID, 10.0, pes_header(0xE0, 10.7), 5.0);
    const TsPacket out =
        send(VIDEO_STREAM_PID, 100.0, pes_header(0xE0, 100.7), 5.04 + fraction / Torvex::MPEG::PCR_RATE);
    const std::int64_t lead = TestSupport::pts_ticks(out.data()) * 300 - pcr_ticks(out.data());
    EXPECT_GE(lead, pcr_of(0.7));
    EXPECT_LT(lead, pcr_of(0.7) + 300);
  }
}

}  // namespace
}  // namespace Halvern::Streamer
