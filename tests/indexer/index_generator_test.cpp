#include "indexer/index_generator.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "media/mpeg/cat_writer.h"
#include "media/mpeg/pat_writer.h"
#include "media/mpeg/pmt_writer.h"
#include "recording_index_writer.h"
#include "support/log_capture.h"
#include "ts_stream.h"

namespace Halvern::IndexGen {
namespace {

using Testing::RecordingIndexWriter;

// A packet of no table or video PID, with or without a PCR.
Packet plain(std::uint64_t offset, double pcr = -1, std::uint16_t pid = 0x777) {
  Packet packet;
  packet.pid = pid;
  packet.offset = offset;
  packet.pcr = pcr;
  return packet;
}

struct Timed {
  std::uint64_t offset;
  double pcr;  // -1: none
  double npt;  // what the packet is timed at
  std::uint16_t pid = 0x777;
};

struct TimingCase {
  const char* what;
  std::vector<Timed> packets;
  double duration;
  std::int32_t minimum_rate, maximum_rate;
  std::vector<std::string> log;  // Summary lines, in order
};

class NptRecorder : public IndexGenerator {
public:
  using IndexGenerator::IndexGenerator;
  std::vector<double> npts;
  void feed(const Packet& packet) {
    double npt = -1;
    analyse_packet(packet, npt);
    npts.push_back(npt);
  }
};

// A generator with the default settings that records the NPT of every
// packet, and the log it writes.
struct Timing {
  RecordingIndexWriter writer;
  std::ostringstream dump;
  NptRecorder generator{writer, {}, dump};
  TestSupport::LogCapture log;
};

constexpr double WRAP = 8589934592.0 / 90000.0;

TEST(IndexGenerator, PcrTiming) {
  const TimingCase cases[] = {
      {"no PCR", {{0, -1, 0}, {188, -1, 0}}, -1, 2147483647, 0, {}},
      {"one PCR", {{0, -1, 0}, {188, 5.0, 0}, {376, -1, 0}}, 0, 2147483647, 0, {}},
      // A gap below 10 ms is not sampled; the next PCR is measured from the
      // last one that was.
      {"short gap",
       {{0, 10.0, 0}, {188, 10.005, 0}, {282, -1, 0}, {376, 10.04, 0.04}, {564, -1, 0.04}},
       0.04,
       75200,
       75200,
       {"PCR gap of 0.005 after 0 ignored for rate calculation"}},
      {"wrap of the 33-bit clock",
       {{0, WRAP - 0.01, 0}, {1880, 0.03, 0.04}, {3760, 0.07, 0.08}},
       0.08,
       376000,
       376000,
       {}},
      // Concatenated files: the clock jumps, forwards or back, and goes on
      // from there; time goes on from where it was, the stretch before the
      // jump counted at the rate before it (after it, with none before).
      {"jump forwards",
       {{0, 1.0, 0},
        {1880, 1.04, 0.04},
        {3760, 21.04, 0.04},
        {4700, -1, 0.04},
        {5640, 21.08, 0.12},
        {7520, 21.12, 0.16}},
       0.16,
       376000,
       376000,
       {"PCR gap of 20 after 0.04 ignored for rate calculation",
        "PCR restarts at offset 3760: time goes on from 0.08"}},
      {"jump back",
       {{0, 100.0, 0}, {1880, 100.04, 0.04}, {3760, 5.0, 0.04}, {5640, 5.04, 0.12}},
       0.12,
       376000,
       376000,
       {"PCR gap of -95.04 after 0.04 ignored for rate calculation",
        "PCR restarts at offset 3760: time goes on from 0.08"}},
      {"jump after the first PCR",
       {{0, 1.0, 0}, {3760, 21.0, 0}, {5640, 21.04, 0.12}},
       0.12,
       376000,
       376000,
       {"PCR gap of 20 after 0 ignored for rate calculation", "PCR restarts at offset 3760: time goes on from 0.08"}},
      // A lone stray PCR is passed over.
      {"stray PCR",
       {{0, 1.0, 0}, {1880, 1.04, 0.04}, {3760, 50.0, 0.04}, {5640, 1.08, 0.08}},
       0.08,
       376000,
       752000,
       {"PCR gap of 48.96 after 0.04 ignored for rate calculation"}},
      // Two programmes, each with its own clock: the first PID with a PCR
      // times the stream, the other's PCRs are passed over.
      {"another programme's clock",
       {{0, 1.0, 0},
        {200, 300.0, 0, 0x778},
        {1880, 1.04, 0.04},
        {2080, 300.04, 0.04, 0x778},
        {3760, 1.08, 0.08},
        {3960, 300.08, 0.08, 0x778}},
       0.08,
       376000,
       376000,
       {"PCR on PID: 1912 not used: time follows the PCR on PID: 1911"}},
      // Its programme ends: the other clock times the rest from its first
      // PCR after the last one, once it has run on for a second alone. The
      // stretch up to that PCR runs at the rate before.
      {"the timing programme ends",
       {{0, 1.0, 0},
        {1880, 1.04, 0.04},
        {3760, 7.0, 0.04, 0x778},
        {27260, 7.5, 0.04, 0x778},
        {50760, 8.0, 1.08, 0x778},
        {52640, 8.04, 1.12, 0x778},
        {54520, 1.08, 1.12}},
       1.12,
       376000,
       376000,
       {"PCR on PID: 1912 not used: time follows the PCR on PID: 1911",
        "PCR on PID: 1911 stopped: time follows the PCR on PID: 1912 from offset 3760",
        "PCR on PID: 1911 not used: time follows the PCR on PID: 1912"}},
  };
  for (const TimingCase& c : cases) {
    SCOPED_TRACE(c.what);
    Timing timing;
    auto& [writer, dump, generator, log] = timing;
    for (const Timed& t : c.packets) generator.feed(plain(t.offset, t.pcr, t.pid));
    for (std::size_t k = 0; k < c.packets.size(); ++k) EXPECT_NEAR(generator.npts[k], c.packets[k].npt, 1e-6) << k;
    const Statistics& s = generator.statistics();
    EXPECT_NEAR(s.duration, c.duration, 1e-6);
    // Off by one where the rate's quotient falls a hair below a whole number.
    EXPECT_NEAR(s.minimum_rate, c.minimum_rate, 1);
    EXPECT_NEAR(s.maximum_rate, c.maximum_rate, 1);
    std::vector<std::string> lines;
    for (const auto& m : log.lines())
      if (m.level == 2) lines.push_back(m.text);
    EXPECT_EQ(lines, c.log);
    EXPECT_TRUE(writer.calls.empty());
  }
}

// Long streams at 4 Mbit/s: the NPTs are the PCRs' own to the millisecond
// however many gaps are summed, and a jump loses no time, so the report
// gives the rate the stream was made at.
TEST(IndexGenerator, TimeOfLongStreams) {
  struct Case {
    const char* what;
    int pcrs;
    std::int64_t gap;  // 27 MHz ticks
    int jump_at;       // the first PCR after the jump; -1 for none
    std::int64_t jump;
    const char* report;
  } cases[] = {
      {"60 s of 20 ms gaps", 3001, 540000, -1, 0,
       "Duration:\t60\tseconds\nAverage rate:\t4000000\tbits/sec\nMaximum rate:\t4000000\tbits/sec\n"
       "Minimum rate:\t4000000\tbits/sec\n"},
      {"4 s with a jump of 20 s", 101, 1080000, 50, 20 * 27000000,
       "Duration:\t4\tseconds\nAverage rate:\t4000000\tbits/sec\nMaximum rate:\t4000000\tbits/sec\n"
       "Minimum rate:\t4000000\tbits/sec\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingIndexWriter writer;
    std::ostringstream dump;
    NptRecorder generator(writer, {}, dump);
    const std::uint64_t bytes = static_cast<std::uint64_t>(c.gap) * 4000000 / 8 / 27000000;
    const std::int64_t start = 1000LL * 27000000 + 12345;
    for (int k = 0; k < c.pcrs; ++k) {
      const std::int64_t ticks = start + k * c.gap + (c.jump_at >= 0 && k >= c.jump_at ? c.jump : 0);
      // As the packet reader gives it: the count divided by 27e6.
      generator.feed(plain(static_cast<std::uint64_t>(k) * bytes, static_cast<double>(ticks) / 27000000.0));
      // The PCR after the jump is timed once the next one confirms it.
      if (k == c.jump_at) continue;
      ASSERT_EQ(static_cast<std::int64_t>(generator.npts.back() * 1000), k * c.gap / 27000) << k;
    }
    std::ostringstream report;
    generator.statistics().report(report);
    EXPECT_EQ(report.str(), c.report);
  }
}

TEST(IndexGenerator, FirstOffsetAndLastSampleForTheReport) {
  RecordingIndexWriter writer;
  std::ostringstream dump;
  IndexGenerator generator(writer, {}, dump);
  for (Packet p : {plain(376), plain(564, 2.0), plain(752), plain(1880, 2.5), plain(3760, 2.501)}) generator.process(p);
  EXPECT_EQ(generator.statistics().first_offset, 564u);
  EXPECT_EQ(generator.statistics().sample_offset, 1880u);
  EXPECT_DOUBLE_EQ(generator.statistics().duration, 0.5);
}

// With -S every accepted PCR but the first is a timing point, and nothing
// else reaches the writer.
TEST(IndexGenerator, PcrOnly) {
  RecordingIndexWriter writer;
  std::ostringstream dump;
  IndexGenerator::Settings settings;
  settings.pcr_only = true;
  settings.detail = true;
  IndexGenerator generator(writer, settings, dump);
  TestSupport::LogCapture log;
  Torvex::MPEG::PAT pat;
  pat.current = true;
  pat.programs = {{1, 0x30}};
  Packet table = Testing::packet_of(Testing::ts_packet(0, Testing::section<Torvex::MPEG::PATWriter>(pat), 0, true));
  generator.process(table);
  for (Packet p : {plain(188, 1.0), plain(376, 1.005), plain(564, 1.04), plain(752), plain(940, 1.08)})
    generator.process(p);
  const auto points = writer.of(RecordingIndexWriter::Call::Kind::TIMING_POINT);
  ASSERT_EQ(writer.calls.size(), 2u);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0]->offset, 564u);
  EXPECT_NEAR(points[0]->npt, 0.04, 1e-9);
  EXPECT_EQ(points[1]->offset, 940u);
  EXPECT_NEAR(points[1]->npt, 0.08, 1e-9);
  EXPECT_EQ(generator.statistics().blocks, 2u);
  EXPECT_TRUE(log.contains("Captured PCR value 0.04 at offset 564", 3));
  EXPECT_FALSE(log.contains("PMT on PID"));
}

// Once the PMT names the program's PCR PID, that clock times the stream,
// also when another was met first: before any time was measured, its first
// PCR is the start; after, time goes on from where it was, the stretch up to
// it counted at the rate measured.
TEST(IndexGenerator, TheProgramsClockTimesTheStream) {
  Torvex::MPEG::PAT pat;
  pat.current = true;
  pat.programs = {{3, 0x30}};
  Torvex::MPEG::PMT pmt;
  pmt.program_number = 3;
  pmt.pcr_pid = 0x777;
  const std::string tables = Testing::ts_packet(0, Testing::section<Torvex::MPEG::PATWriter>(pat), 0, true) +
                             Testing::ts_packet(0x30, Testing::section<Torvex::MPEG::PMTWriter>(pmt), 0, true);
  auto table = [&](int k, std::uint64_t offset) {
    return Testing::packet_of(tables.substr(static_cast<std::size_t>(k) * 188, 188), offset);
  };
  struct Case {
    const char* what;
    std::vector<Packet> packets;
    std::vector<double> npts;  // of the packets with a PCR, in order
    double duration;
    std::uint64_t first_offset;
  } cases[] = {
      {"named before any time",
       {plain(0, 5.0, 0x778), table(0, 188), table(1, 376), plain(1880, 1.0), plain(2000, 5.04, 0x778),
        plain(3760, 1.04)},
       {0, 0, 0, 0.04},
       0.04,
       1880},
      {"named after some",
       {plain(0, 5.0, 0x778), plain(1880, 5.04, 0x778), table(0, 2000), table(1, 2188), plain(3760, 1.0),
        plain(5000, 5.12, 0x778), plain(5640, 1.04)},
       {0, 0.04, 0.08, 0.08, 0.12},
       0.12,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Timing timing;
    auto& [writer, dump, generator, log] = timing;
    std::vector<double> npts;
    for (const Packet& p : c.packets) {
      generator.feed(p);
      if (p.pcr >= 0) npts.push_back(generator.npts.back());
    }
    ASSERT_EQ(npts.size(), c.npts.size());
    for (std::size_t k = 0; k < npts.size(); ++k) EXPECT_NEAR(npts[k], c.npts[k], 1e-6) << k;
    EXPECT_NEAR(generator.statistics().duration, c.duration, 1e-6);
    EXPECT_EQ(generator.statistics().first_offset, c.first_offset);
    EXPECT_NEAR(generator.statistics().minimum_rate, 376000, 1);
    EXPECT_NEAR(generator.statistics().maximum_rate, 376000, 1);
    EXPECT_EQ(log.texts(2), (std::vector<std::string>{"PMT on PID: 48 (program number: 3)",
                                                      "PCR on PID: 1912 not used: time follows the PCR on PID: 1911"}));
  }
}

// The tables lead to the video stream: what is found is reported once,
// and the video packets reach the writer.
TEST(IndexGenerator, TablesAndVideoDetection) {
  struct Case {
    std::uint16_t ca_pid;  // -c
    std::vector<std::string> lines;
  } cases[] = {
      {0,
       {"PMT on PID: 48 (program number: 3)", "Detected H.264 video stream on PID: 256",
        "Found CA data for capture on PID: 768", "Found CAT", "Capturing CA data from PID: 768"}},
      // A CA PID given on the command line is used as it stands.
      {0x301,
       {"PMT on PID: 48 (program number: 3)", "Detected H.264 video stream on PID: 256", "Found CAT",
        "Capturing CA data from PID: 769"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ca_pid);
    RecordingIndexWriter writer;
    std::ostringstream dump;
    IndexGenerator::Settings settings;
    settings.ca_pid = c.ca_pid;
    IndexGenerator generator(writer, settings, dump);
    TestSupport::LogCapture log;

    Torvex::MPEG::PAT pat;
    pat.current = true;
    pat.programs = {{3, 0x30}};
    Torvex::MPEG::PMT pmt;
    pmt.program_number = 3;
    pmt.descriptors.push_back({0x09, {0x12, 0x34, 0xE3, 0x00}});
    pmt.streams.push_back({0x1B, 0x100, {}});
    Torvex::MPEG::CAT cat;
    cat.current = true;
    std::vector<std::string> stream = {
        Testing::ts_packet(0, Testing::section<Torvex::MPEG::PATWriter>(pat), 0, true),
        Testing::ts_packet(0, Testing::section<Torvex::MPEG::PATWriter>(pat), 1, true),
        Testing::ts_packet(0x30, Testing::section<Torvex::MPEG::PMTWriter>(pmt), 0, true),
        Testing::ts_packet(1, Testing::section<Torvex::MPEG::CATWriter>(cat), 0, true),
        Testing::ts_packet(1, Testing::section<Torvex::MPEG::CATWriter>(cat), 1, true),
        Testing::ts_packet(0x300, "ca data", 0),
        Testing::ts_packet(0x301, "ca data", 0),
        Testing::ts_packet(0x300, "ca data", 1),
        Testing::ts_packet(0x301, "ca data", 1),
        Testing::ts_packet(0x100, std::string("\x00\x00\x01\xE0\x00\x00\x80\x00\x00", 9) + "video", 0, true),
        Testing::ts_packet(0x100, std::string("\x00\x00\x01\xE0\x00\x00\x80\x00\x00", 9) + "video", 1, true),
    };
    for (std::size_t k = 0; k < stream.size(); ++k) {
      Packet p = Testing::packet_of(stream[k], 188 * k);
      generator.process(p);
    }
    std::vector<std::string> lines;
    for (const auto& m : log.lines()) lines.push_back(m.text);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(generator.tables().video_pid(), 0x100);
    // The first video PES is complete once the second starts: no access
    // point in it, so it reaches the writer as a packet outside one.
    const auto packets = writer.of(RecordingIndexWriter::Call::Kind::PACKET);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0]->offset, 188u * 9);
    EXPECT_EQ(packets[0]->packet.pes_header_length, 9u);
    EXPECT_EQ(packets[0]->packet.state, PacketState::OUTSIDE);
  }
}

}  // namespace
}  // namespace Halvern::IndexGen
