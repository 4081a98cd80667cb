#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "media/audio_frames.h"
#include "media/mpeg/pes_packet.h"
#include "media/ts_output_filter.h"

namespace Halvern::Streamer {

// "ts-timing-adjust": keeps a stream's program clock running on across the
// jumps of its data (seeks, loops, playlist items, trick-play frames). At a
// jump it moves an offset so that the PCR sent next follows the previous
// one sent by the real time between the two packets (by when each was due,
// see OutputFilter::filter), and shifts every later PCR, PTS and DTS by
// that offset; until the first jump the data goes out untouched.
//   <ts-timing-adjust><discontinuity delta="seconds"/>
//     <normal play="yes"/><trick mode="yes"/></ts-timing-adjust>
// A forward PCR step of at least `delta` (default 1 s), or any step back or
// none at all, is a jump; so is, however short its step, a Splice's where
// the stream moved (a seek to the next access point but one, a loop, a
// change of speed); and so is every PCR of trick play. A Splice at the next
// item of a playlist is the data going on (the next file of a recording)
// when its PCR steps forward as the stream's own PCRs step: no further
// than the longest step since the last jump, or than the bytes between
// take at the fastest rate of those steps, whichever is further (a stream
// muxed at a variable rate has its PCRs a picture apart, however many
// bytes the picture takes; one at a constant rate has them as far apart as
// their bytes); 100 ms while no step is known. Only the
// time fields change: every other byte of a packet and of its PES header
// (continuity counter, adaptation-field data) stays.
//
// Every PES whose header carries stamps moves by the one shift, whatever its
// stream id: pictures, sound and private streams (AC-3, E-AC-3, subtitles,
// teletext) alike. In normal play the time stamps of each stream of pictures
// or sound (an audio stream, or a private one whose payload reads as audio
// frames) also run on across a jump, one frame after the last ones sent
// before it; sparse streams (subtitles, teletext, private data of no known
// kind) keep no pace of their own: they only move with the rest, and neither
// make nor get a shortfall:
// - Where the stream says where its data jumps and what the new stretch
//   begins with (a Splice: a loop, the next item, a seek), the whole shift
//   is settled before the stretch's first packet goes, and holds for all of
//   it: every stream's earliest picture and sound comes at least one frame
//   after its last one before the jump, and the first video stream's a
//   whole number of its frames after it. The stamps move on by the largest
//   shortfall of any stream, so that sound and pictures stay together; the
//   stream pauses for it as below. The shift takes the stretch's first PCR
//   to be due when the unit's pacing says; when it comes, the PCR keeps to
//   real time, and the stream owes a pause as long as the PCR came late
//   (or as much less, early).
// - A clip's pictures rarely last exactly as long as its packets: a clip
//   cut with ffmpeg -t sends its last frames' packets early, so its
//   pictures outlast its packets. When the first PES of a stream after a
//   jump would come sooner than one frame (the length of the stream's last
//   PES) after that stream's last DTS and latest PTS, its stamps and all
//   later ones move on by the shortfall, and the stream sends nothing for
//   as long (take_pause), so that the PCR moves on by the same at its next
//   packet and still keeps to real time. A pause makes the PCR interval
//   longer, so a long shortfall is paid in pieces, one per interval, none
//   stretching it beyond 100 ms; until it is paid the stamps lead the PCR
//   by that much more. A shortfall of `delta` or more is not made up: such
//   stamps do not belong with the PCR, which keeps to real time.
// - A PES whose stamps step back before any PCR shows the jump (the data
//   after it starts with a PES, not a PCR) goes out one frame after its
//   stream's last, as do the PES that follow it until the next PCR.
// Thread contract: as every output filter; the clock state is this
// filter's own.
class TSTimingOutputFilter : public TSOutputFilter {
public:
  explicit TSTimingOutputFilter(Torvex::XML::Element& element);

  void filter(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>& destinations, SendFlags flags, double now,
              double npt) override;
  double take_pause() override;

  // Seconds taken off every PCR.
  double get_offset() const;

protected:
  void process_packet(std::uint8_t* packet, SendFlags flags, double now, double npt) override;

private:
  // A stream whose PES carry stamps, by PID, as its PES headers went out.
  // Times are 90 kHz ticks, modulo the stamps' 33 bits.
  struct StreamClock {
    std::uint16_t pid = 0;
    bool seen = false;             // a PES of it went out
    bool rejoining = false;        // a jump came after its last PES
    bool spliced = false;          // a settled splice came after its last PES
    std::uint64_t last_read = 0;   // the last DTS (PTS without one) as read
    std::uint64_t last_sent = 0;   // the same as sent
    std::uint64_t latest_pts = 0;  // the latest PTS sent since its last jump
    std::uint64_t step = 0;        // DTS step between two PES with no jump between; 0 while unknown
    int length = -1;               // payload bytes of its last PES; -1 when unbounded
    int previous_length = -1;      // of the PES before it
    Torvex::MPEG::PESPacket::Type type = Torvex::MPEG::PESPacket::Type::OTHER;  // of its last PES
    AudioFrames frames;                                                         // of its last PES, unless pictures

    // What the stream carries, by its last PES.
    StreamKind kind() const { return kind_of(type, frames); }
    // How long the last PES plays: a PES of audio frames as long as they, a
    // picture the step; else the step, shortened in proportion to its length
    // when it was shorter than the one before (a clip's last PES of frames of
    // a kind unknown).
    std::uint64_t duration() const;
  };
  // Streams beyond this many go untracked; their stamps only take the offset.
  static constexpr std::size_t MAX_STREAMS = 16;

  // How a stretch's PCRs step, by the steps that were no jump.
  struct Pace {
    std::int64_t longest = 0;  // 27 MHz ticks
    // The step of the most bytes a tick; none while fastest_ticks is 0.
    std::uint64_t fastest_bytes = 0;
    std::int64_t fastest_ticks = 0;

    void take(std::int64_t ticks, std::uint64_t bytes);
    // The furthest a PCR `bytes` after the last one steps from it at this pace.
    std::int64_t reach(std::uint64_t bytes) const;
  };

  // A PCR in a packet due at `now`, `here` bytes into what the filter walked,
  // of a unit of trick play or not.
  void take_pcr(std::uint8_t* packet, double pcr, double now, bool trick, std::uint64_t here);
  // The splice begins with the packet `at` bytes into the unit, `here`
  // bytes into what the filter walked, due at `now`.
  void settle(const Splice& stretch, double now, std::uint64_t at, std::uint64_t here);
  // The stretch settled for never came (its data went before its first PCR:
  // a seek or a change of speed replaced it): what the settle changed goes.
  void unsettle();
  // 90 kHz ticks the stamps move on by, besides the PCR's offset, so that
  // each stream of the splice follows on, with `base` taken off every stamp.
  std::int64_t splice_shortfall(const Splice& stretch, std::int64_t base) const;
  void shift_time_stamps(std::uint8_t* packet, int payload_length, bool track);
  // A packet that goes on with a PES: its audio frames, if any.
  void count_frames(const std::uint8_t* packet);
  // Moves the stamps or the early shift so that a PES with these stamps
  // (as read) follows its stream's last one.
  void follow_on(StreamClock& stream, std::uint64_t pts, std::uint64_t dts, int length);
  StreamClock* clock_of(std::uint16_t pid);
  std::int64_t stamp_offset() const;
  std::uint64_t sent(std::uint64_t stamp) const;

  double discontinuity_delta = 1.0;  // seconds
  std::int64_t shortfall_limit = 0;  // 90 kHz ticks: the delta; a shortfall this long is not made up
  bool pcr_seen = false;
  std::uint64_t last_pcr = 0;       // 27 MHz ticks, as read from the data
  std::int64_t last_pcr_sent = 0;   // 27 MHz ticks as sent, before wrapping
  double last_time = 0.0;           // when the packet of last_pcr was due
  std::int64_t longest_step = 0;    // 27 MHz ticks: of the steps that were no jump
  Pace pace;                        // since the last jump
  std::uint64_t life_walked = 0;    // bytes of every packet walked so far
  std::uint64_t last_pcr_at = 0;    // life_walked at the packet of last_pcr
  bool normal_unit = false;         // the last unit was one of normal play this filter worked on
  double unit_due = 0.0;            // when the unit's first byte is due
  std::uint64_t walked = 0;         // bytes of the unit's packets walked so far
  const Splice* pending = nullptr;  // the unit's splice, until its first packet
  // A splice was settled and its first PCR, settled_pcr (27 MHz ticks, as
  // read), is still to come; the stamps then lose settled_offset (27 MHz
  // ticks), whatever that PCR's offset.
  bool settled = false;
  std::int64_t settled_offset = 0;
  std::uint64_t settled_pcr = 0;
  // The offset before that settle, and what was owed, the pause asked for
  // before it taken off.
  std::int64_t unsettled_offset = 0;
  std::int64_t unsettled_owed = 0;
  // 27 MHz ticks taken off every PCR; the stamps lose it in 90 kHz ticks,
  // rounded down, so that no stamp moves closer to its PCR.
  std::int64_t offset = 0;
  // 27 MHz ticks by which the stamps were moved on and the PCR not yet: the
  // stamps lose offset - owed. Pauses pay it off.
  std::int64_t owed = 0;
  // 27 MHz ticks of pause asked for since the last PCR: at the next one the
  // PCR moves on by as much.
  std::int64_t paid = 0;
  // 90 kHz ticks taken off, besides, the stamps of the PES met since the
  // last PCR once one of them stepped back.
  std::int64_t early = 0;
  std::array<StreamClock, MAX_STREAMS> streams{};
  std::size_t stream_count = 0;
};

}  // namespace Halvern::Streamer
