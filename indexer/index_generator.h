#pragma once

#include <bitset>
#include <cstdint>
#include <iosfwd>

#include "indexer/frame_assembly.h"
#include "indexer/index_packet.h"
#include "indexer/index_writer.h"
#include "indexer/statistics.h"
#include "indexer/table_capture.h"
#include "indexer/ts_pipe.h"

namespace Halvern::IndexGen {

// The last pipe of the indexer: times every packet from the program clock
// reference, keeps the rate statistics of the closing report, captures the
// tables, finds the video stream and hands its packets to frame assembly,
// which writes the access points to the index writer. In PCR-only mode it
// only times the stream and gives the writer a timing point for every PCR
// it accepts. It passes no packet on.
//
// Time is the sum of the gaps between accepted PCRs, each corrected for the
// wrap of the 33-bit clock, counted in ticks of the 27 MHz clock, so that
// it never drifts from the PCRs; a packet's NPT is that count in seconds. A
// gap below MIN_GAP or above MAX_GAP is not used. A jump (a gap above
// MAX_GAP, or backwards) that the next PCR confirms, as concatenated files
// make, is taken as a new start of the clock: time goes on from where it
// was, and the stretch from the last PCR before the jump to the jump is
// counted at the rate measured just before it (just after it when there is
// none before).
//
// One programme's clock times the stream: the PCR PID of the program whose
// tables are captured, once its PMT is read, and until then the first PID
// met with a PCR; a clock given up for the program's goes on, from the
// program's next PCR, at the rate measured on it. The PCRs of other PIDs
// (another programme's) are not used, and each such PID is named once.
// Only when the timing PID carries no PCR while another's run on for
// TAKE_OVER does that PID time the rest of the stream, from its first PCR
// after the timing PID's last, as after a jump. In PCR-only mode the PAT and
// PMT are read for that alone.
// Thread contract: the indexer's one thread.
class IndexGenerator : public TSPipe {
public:
  // In ticks of the 27 MHz clock.
  static constexpr std::int64_t TICKS_PER_SECOND = 27000000;
  static constexpr std::int64_t MIN_GAP = TICKS_PER_SECOND / 100;
  static constexpr std::int64_t MAX_GAP = 10 * TICKS_PER_SECOND;
  static constexpr std::int64_t TAKE_OVER = TICKS_PER_SECOND;
  // 2^33 ticks of 90 kHz.
  static constexpr std::int64_t PCR_WRAP = (std::int64_t{1} << 33) * 300;

  struct Settings {
    bool tables = true;
    bool dump = false;
    bool seek_only = false;
    bool pcr_only = false;
    bool trim_pmt = false;
    std::uint16_t ca_pid = 0;
    bool detail = false;  // write the Detail lines of every PCR and NAL unit
  };

  // The writer and the dump stream stay the caller's.
  IndexGenerator(IndexWriter& writer, const Settings& settings, std::ostream& dump_out);

  void process(Packet& packet) override;
  // Timing (the packet's NPT), table capture and video detection; true for
  // a packet of the video stream once that is known.
  bool analyse_packet(const Packet& packet, double& npt);
  // At the end of the input: writes what frame assembly still holds.
  void finish();

  // Access points written (timing points in PCR-only mode) and the timing
  // figures so far.
  const Statistics& statistics() const { return measured; }

  // The NPT of a count of 27 MHz ticks: the nearest double, moved up by as
  // little as it takes for its whole milliseconds (NPT x 1000 cut to a
  // whole number, as the index stores it) to be those of the count.
  static double seconds(std::int64_t ticks);
  const TableCapture& tables() const { return capture; }

private:
  // The packet's NPT.
  double time_packet(const Packet& packet);
  // The NPT of a packet whose PCR, `pcr` ticks, is on another PID than the
  // timing one.
  double other_pcr(const Packet& packet, std::int64_t pcr);
  // The clock starts again at `at` and runs `since` ticks to the packet at
  // `offset`: the stretch up to `at` joins the time at the rate measured
  // last (when there is none, at the rate after `at`).
  void bridge(std::uint64_t at, std::uint64_t offset, std::int64_t since);
  // The program's PCR PID is known: the stream's time follows it.
  void follow_clock(std::uint16_t pid);
  // Table capture and video detection: true for a packet of the video.
  bool dispatch(const Packet& packet);
  // A stretch of `ticks` up to the packet at `offset` joins the time; a
  // rate sample unless its time was reckoned from the bytes.
  void sample(std::uint64_t offset, std::int64_t ticks, bool measured_rate);
  void found_video();

  IndexWriter& writer;
  const Settings settings;
  TableCapture capture;
  FrameAssembly frames;

  Statistics measured;    // duration is the current time; -1 before the first PCR
  std::int64_t time = 0;  // ticks since the first PCR
  double now = 0;         // the NPT of a packet without a PCR: time in seconds, 0 before the first PCR
  // The video's PID once known, when the packets on it are the video's
  // alone (no table's); beyond 16 bits before.
  std::uint32_t video_only = 0x10000;
  std::int64_t last_pcr = -1;  // ticks: the PCR of the last accepted sample
  std::int64_t jump_pcr = -1;  // ticks: a PCR after a jump, until the next one confirms it
  std::uint64_t jump_offset = 0;
  std::uint64_t last_sample_bytes = 0;  // the last measured stretch
  std::int64_t last_sample_ticks = 0;

  static constexpr std::uint32_t NO_PID = 0x10000;
  std::uint32_t pcr_pid = NO_PID;  // the timing PID
  bool clock_given_up = false;     // for the program's, whose next PCR takes over
  // The first PCR of another PID since the timing PID's last.
  struct Standby {
    std::uint32_t pid = NO_PID;
    std::int64_t pcr = 0;  // ticks
    std::uint64_t offset = 0;
  } standby;
  std::bitset<0x2000> named_pcr_pids;  // other PIDs with a PCR, named once
};

}  // namespace Halvern::IndexGen
