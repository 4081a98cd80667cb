/*
 * Turns a stream of packets into a running time in 27 MHz ticks and feeds the video's packets,
 * each with its time, to frame assembly. Each packet is timed first and then sorted by PID. PAT
 * and PMT packets go to the table capture, which in turn tells the timing which PID to follow and
 * the detection which parser to install. Every advance of the clock ends in `sample`, whether the
 * stretch was measured between two PCRs or reckoned from bytes by `bridge`. In PCR-only mode
 * `sample` also writes the timing points, and no packet reaches frame assembly.
 */
#include "indexer/index_generator.h"

#include <cmath>

#include "foundation/log/stream.h"
#include "indexer/h264_parser.h"
#include "indexer/mpeg2_parser.h"

namespace Halvern::IndexGen {

namespace {

constexpr std::uint16_t PAT_PID = 0;
constexpr std::uint16_t CAT_PID = 1;

// A gap between two PCRs, corrected for the wrap of the clock between them.
std::int64_t unwrap(std::int64_t gap) {
  // Only a drop of more than half the range counts as a wrap. From 270000 ticks before the wrap to
  // 270000 after it, the gap is 540000 ticks, or 20 ms. A step back of 48 s stays negative, and
  // `time_packet` treats it as a jump.
  return gap < -IndexGenerator::PCR_WRAP / 2 ? gap + IndexGenerator::PCR_WRAP : gap;
}

bool usable(std::int64_t gap) { return gap >= IndexGenerator::MIN_GAP && gap <= IndexGenerator::MAX_GAP; }

// The packet's PCR in 27 MHz ticks. It was read as the count divided by
// 27e6, which the product restores to well within half a tick.
std::int64_t pcr_ticks(double pcr) { return std::llround(pcr * static_cast<double>(IndexGenerator::TICKS_PER_SECOND)); }

// bytes x ticks / per, the product exact; at most MAX_GAP.
std::int64_t scaled(std::uint64_t bytes, std::int64_t ticks, std::uint64_t per) {
  if (per == 0) return 0;
  // The 128-bit product cannot overflow before the division, and the clamp is applied before
  // narrowing to 64 bits.
  const unsigned __int128 quotient = static_cast<unsigned __int128>(bytes) * static_cast<std::uint64_t>(ticks) / per;
  return quotient > IndexGenerator::MAX_GAP ? IndexGenerator::MAX_GAP : static_cast<std::int64_t>(quotient);
}

}  // namespace

IndexGenerator::IndexGenerator(IndexWriter& writer_, const Settings& settings_, std::ostream& dump_out)
    : writer(writer_),
      settings(settings_),
      capture(settings_.trim_pmt, settings_.ca_pid),
      frames(writer_, capture, {settings_.tables, settings_.dump, settings_.seek_only}, dump_out) {}

void IndexGenerator::process(Packet& packet) {
  // Timing comes before dispatch, so a PMT that changes the timing PID takes effect only from the
  // next packet. Most packets carry no PCR and simply take the current time.
  const double npt = packet.pcr < 0 ? now : time_packet(packet);
  // Mostly a packet of the video, which no table shares its PID with.
  if (packet.pid != video_only && !dispatch(packet)) return;
  frames.queue_video_packet(packet, npt);
  measured.blocks += frames.emit_frames();
}

void IndexGenerator::finish() { measured.blocks += frames.finish(); }

bool IndexGenerator::analyse_packet(const Packet& packet, double& npt) {
  npt = time_packet(packet);
  return dispatch(packet);
}

bool IndexGenerator::dispatch(const Packet& packet) {
  const std::uint16_t pid = packet.pid;
  if (settings.pcr_only) {
    if (pid == PAT_PID) {
      capture.read_pat(packet);
    } else if (pid == capture.pmt_pid() && capture.pcr_pid() == TableCapture::NO_CLOCK) {
      // The PMT is read only until it names a clock, since nothing else in it is needed here.
      capture.read_pmt(packet);
      follow_clock(capture.pcr_pid());
    }
    return false;
  }
  if (pid == PAT_PID) {
    const std::uint16_t pmt = capture.pmt_pid();
    const std::uint16_t program = capture.program_number();
    capture.read_pat(packet);
    if (pmt != capture.pmt_pid() || program != capture.program_number()) {
      Torvex::Log::Summary() << "PMT on PID: " << capture.pmt_pid() << " (program number: " << capture.program_number()
                             << ")" << std::endl;
    }
    return false;
  }
  // Once the video is known the PMT is no longer read, so neither the parser nor the timing PID is
  // changed by a later one.
  if (pid == capture.pmt_pid() && capture.video_type() == VideoType::NONE) {
    const std::uint16_t ca = capture.ca_pid();
    capture.read_pmt(packet);
    follow_clock(capture.pcr_pid());
    if (capture.video_type() != VideoType::NONE) found_video();
    if (ca != capture.ca_pid())
      Torvex::Log::Summary() << "Found CA data for capture on PID: " << capture.ca_pid() << std::endl;
    return false;
  }
  if (pid == CAT_PID) {
    if (!capture.has_cat()) Torvex::Log::Summary() << "Found CAT" << std::endl;
    capture.capture_cat(packet);
    return false;
  }
  if (pid == capture.ca_pid()) {
    if (!capture.has_ca_packet())
      Torvex::Log::Summary() << "Capturing CA data from PID: " << capture.ca_pid() << std::endl;
    capture.capture_ca(packet);
    return false;
  }
  return capture.video_type() != VideoType::NONE && pid == capture.video_pid();
}

double IndexGenerator::seconds(std::int64_t ticks) {
  double value = static_cast<double>(ticks) / static_cast<double>(TICKS_PER_SECOND);
  // The integer division gives the exact millisecond. For 27135000 ticks that is 1005, but the
  // nearest double to 1.005 times 1000 falls just below 1005 and would be cut to 1004, so the
  // value moves up one step.
  const std::int64_t ms = ticks / (TICKS_PER_SECOND / 1000);
  while (static_cast<std::int64_t>(value * 1000) < ms) value = std::nextafter(value, HUGE_VAL);
  return value;
}

double IndexGenerator::time_packet(const Packet& packet) {
  if (packet.pcr < 0) return now;
  const std::int64_t pcr = pcr_ticks(packet.pcr);
  if (pcr_pid == NO_PID) pcr_pid = packet.pid;
  if (packet.pid != pcr_pid) return other_pcr(packet, pcr);
  standby.pid = NO_PID;
  if (clock_given_up) {
    clock_given_up = false;
    if (time > 0) {
      // The old clock's last PCR can't be compared with this one, so all bytes since the last
      // sample are counted at the last measured rate. With no rate measured yet they add nothing.
      // Measuring resumes at the next PCR.
      bridge(packet.offset, packet.offset, 0);
      jump_pcr = -1;
      last_pcr = pcr;
      return measured.duration;
    }
    // Nothing was timed by the other clock: this PCR is the first.
    last_pcr = -1;
  }
  if (last_pcr < 0) {
    last_pcr = pcr;
    measured.duration = now = 0;
    measured.first_offset = measured.sample_offset = packet.offset;
    return 0;
  }
  const std::int64_t gap = unwrap(pcr - last_pcr);
  // `last_pcr` stays put while a jump is unconfirmed, so a single stray PCR is forgotten here as
  // soon as the old clock goes on.
  if (usable(gap)) {
    jump_pcr = -1;
    last_pcr = pcr;
    sample(packet.offset, gap, true);
    return measured.duration;
  }
  if (gap < 0 || gap > MAX_GAP) {
    if (jump_pcr >= 0) {
      // With the last PCR at 50 s, a PCR of 2 s is noted as a jump. If 2.04 s follows, the two lie
      // 40 ms apart and confirm it: the bytes up to the jump are bridged, then the 40 ms are
      // added.
      const std::int64_t since = unwrap(pcr - jump_pcr);
      if (usable(since)) {
        // The jump holds: the clock starts again where it jumped to.
        bridge(jump_offset, packet.offset, since);
        Torvex::Log::Summary() << "PCR restarts at offset " << jump_offset << ": time goes on from "
                               << measured.duration << std::endl;
        jump_pcr = -1;
        last_pcr = pcr;
        sample(packet.offset, since, true);
        return measured.duration;
      }
      // Too close to the jump to confirm it, yet no contradiction: the noted jump is kept, so that
      // a later PCR can still be measured from it.
      if (since >= 0 && since < MIN_GAP) return measured.duration;
    }
    jump_pcr = pcr;
    jump_offset = packet.offset;
  }
  Torvex::Log::Summary() << "PCR gap of " << static_cast<double>(gap) / static_cast<double>(TICKS_PER_SECOND)
                         << " after " << measured.duration << " ignored for rate calculation" << std::endl;
  return measured.duration;
}

double IndexGenerator::other_pcr(const Packet& packet, std::int64_t pcr) {
  if (!named_pcr_pids.test(packet.pid)) {
    named_pcr_pids.set(packet.pid);
    Torvex::Log::Summary() << "PCR on PID: " << packet.pid << " not used: time follows the PCR on PID: " << pcr_pid
                           << std::endl;
  }
  // Only one other PID is watched at a time, and each PCR on the timing PID clears it, so the
  // TAKE_OVER span is counted from the timing PID's last PCR onwards.
  if (standby.pid == NO_PID) standby = {packet.pid, pcr, packet.offset};
  if (standby.pid != packet.pid) return now;
  const std::int64_t since = unwrap(pcr - standby.pcr);
  if (since < 0 || since > MAX_GAP) {
    // That clock jumped: its run starts again here.
    standby = {packet.pid, pcr, packet.offset};
    return now;
  }
  if (since < TAKE_OVER) return now;
  // The timing PID's programme no longer carries a clock; this one goes on.
  Torvex::Log::Summary() << "PCR on PID: " << pcr_pid << " stopped: time follows the PCR on PID: " << packet.pid
                         << " from offset " << standby.offset << std::endl;
  pcr_pid = packet.pid;
  clock_given_up = false;
  bridge(standby.offset, packet.offset, since);
  standby.pid = NO_PID;
  jump_pcr = -1;
  last_pcr = pcr;
  sample(packet.offset, since, true);
  return measured.duration;
}

void IndexGenerator::follow_clock(std::uint16_t pid) {
  // Below 0x10 lie the tables' PIDs: no clock of a program.
  if (pid < 0x10 || pid == TableCapture::NO_CLOCK || pid == pcr_pid) return;
  if (pcr_pid != NO_PID) {
    named_pcr_pids.set(pcr_pid);
    Torvex::Log::Summary() << "PCR on PID: " << pcr_pid << " not used: time follows the PCR on PID: " << pid
                           << std::endl;
    // The new PID's next PCR must not be subtracted from the old one's, as the two clocks are
    // unrelated.
    clock_given_up = true;
  }
  pcr_pid = pid;
  standby.pid = NO_PID;
}

void IndexGenerator::bridge(std::uint64_t at, std::uint64_t offset, std::int64_t since) {
  // No PCR gap is longer than MAX_GAP, which `scaled` keeps to.
  const std::uint64_t before = at > measured.sample_offset ? at - measured.sample_offset : 0;
  const std::uint64_t after = offset > at ? offset - at : 0;
  // If the last measured stretch was 376000 bytes in 2700000 ticks, 188000 bytes before the jump
  // become 1350000 ticks, or 50 ms.
  const std::int64_t ticks =
      last_sample_bytes ? scaled(before, last_sample_ticks, last_sample_bytes) : scaled(before, since, after);
  // The stretch is passed as unmeasured, so a reckoned rate never enters the minimum and maximum
  // or serves as the base of a later bridge.
  sample(at, ticks, false);
}

void IndexGenerator::sample(std::uint64_t offset, std::int64_t ticks, bool measured_rate) {
  // `offset` must not lie before the last sample's, as the difference is unsigned. Measured
  // stretches are never zero ticks long, which the division below relies on.
  const std::uint64_t bytes = offset - measured.sample_offset;
  if (measured_rate) {
    const double rate =
        static_cast<double>(bytes * 8) * static_cast<double>(TICKS_PER_SECOND) / static_cast<double>(ticks);
    const std::int32_t bits = Statistics::to_rate(rate);
    if (bits < measured.minimum_rate) measured.minimum_rate = bits;
    if (bits > measured.maximum_rate) measured.maximum_rate = bits;
    last_sample_bytes = bytes;
    last_sample_ticks = ticks;
  }
  measured.sample_offset = offset;
  time += ticks;
  measured.duration = now = seconds(time);
  if (!settings.pcr_only) return;
  if (settings.detail)
    Torvex::Log::Detail() << "Captured PCR value " << measured.duration << " at offset " << offset << std::endl;
  writer.add_timing_point(offset, measured.duration);
  ++measured.blocks;
}

void IndexGenerator::found_video() {
  const std::uint16_t pid = capture.video_pid();
  // If the video shares its PID with one of these tables, `video_only` keeps a value no 16-bit PID
  // can equal, and every packet still goes through `dispatch`.
  if (pid != PAT_PID && pid != CAT_PID && pid != capture.ca_pid()) video_only = pid;
  Torvex::Log::Summary() << "Detected " << stream_type_name(capture.video_type())
                         << " video stream on PID: " << capture.video_pid() << std::endl;
  if (capture.video_type() == VideoType::H264) {
    frames.set_parser(std::make_unique<H264Parser>(settings.detail));
  } else {
    frames.set_parser(std::make_unique<MPEG2Parser>());
  }
}

}  // namespace Halvern::IndexGen
