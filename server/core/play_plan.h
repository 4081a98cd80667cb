#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/playlist.h"

namespace Halvern::Streamer {

// What a client asks of a running stream. NPTs are stream NPTs (the
// playlist NPT less the stream's origin); -1 is none.
struct PlayRequest {
  double speed = 1.0;   // 1 normal, 0 paused, other values trick play
  double start = -1.0;  // -1: on from where the stream stands
  double end = -1.0;    // -1: no end of its own (the request's end, if any, holds)
  // Work out where the data will start and stop, as the index places them,
  // and refuse a play after which nothing (or nothing asked for) would be
  // sent, before anything of the stream moves. Without it the play is
  // always carried out and the NPTs answered are those asked for.
  bool checked = false;
};

// What a stream does for a PLAY, answered before it does it.
struct PlayAnswer {
  enum class Outcome { PLAYS, REFUSED, NO_STREAM };
  Outcome outcome = Outcome::NO_STREAM;
  double speed = 1.0;  // the speed the stream takes
  // Stream NPTs of the data: where they start and where they stop (below
  // the start for a rewind); end -1 for none (a loop, a live playlist).
  double start = -1.0;
  double end = -1.0;
  std::string refusal;  // why, for the log, when refused
};

// A place in a playlist: the item that holds a playlist NPT, and where it
// begins in the pass of a looping playlist that holds it.
struct PlaylistPlace {
  std::size_t item = 0;     // items.size() for an empty playlist
  double begins = 0.0;      // playlist NPT at which the item begins
  std::uint64_t bytes = 0;  // playlist bytes before the item
  double pass = 0.0;        // playlist NPT at which its pass begins; 0 without loop
};

// Where a playlist NPT p lies. A looping playlist is played pass after
// pass, its NPT rising: p lies in the pass that holds it, at p modulo the
// playlist's duration. Without loop a p past the end lies in the last
// item, and a negative one too (past every item).
PlaylistPlace place_in(const Playlist& playlist, double p);

// Playlist NPT at which a playlist played through stops: where the last
// item's data, or its own end inside them, runs out. -1 for a playlist
// that never stops by itself: looping or live.
double data_stop(const Playlist& playlist);

// What a plan is made from, taken from the stream in one go.
struct PlayFacts {
  std::string name;                          // the stream's log name
  std::shared_ptr<const Playlist> playlist;  // as the main thread last published it
  double npt_shift = 0.0;
  double origin = 0.0;           // the request's start
  double request_end = -1.0;     // the request's end, a playlist NPT; -1 none
  double end = -1.0;             // playlist NPT of the end posted last; -1 none
  double requested_speed = 0.0;  // posted last; 0 before the first play
  // Playlist NPT the stream stands at: that of a seek posted and not yet
  // made, else its position.
  double at = 0.0;
  // Whether the inputs of the files the stream has opened build trick-play
  // frames, by path.
  std::map<std::string, bool> frames;
  std::uint64_t buffer_size = 0;  // of a read buffer: what a trick frame must fit in
  std::uint64_t version = 0;      // plays carried out before
};

// The questions a plan asks of the inputs of a playlist's items, in their
// own in-file NPTs. An implementation opens inputs of its own for them:
// the stream's input is left alone.
class PlayProbe {
public:
  virtual ~PlayProbe() = default;
  // Whether item k's input builds trick-play frames.
  virtual bool can_trick(std::size_t k) = 0;
  // Moves f to where a seek to f in item k lands (an access point);
  // unchanged when the input cannot tell.
  virtual void land_start(std::size_t k, double& f) = 0;
  // Moves f to where an end at f in item k is placed.
  virtual void land_end(std::size_t k, double& f) = 0;
  // The in-file NPT of the first picture a rewind at `multiple` from a seek
  // to f in item k sends; false when there is none.
  virtual bool rewind_from(std::size_t k, double f, int multiple, double& picture) = 0;
};

// A play worked out: its answer and what carrying it out posts.
struct PlayPlan {
  PlayAnswer answer;
  double seek = -1.0;         // playlist NPT to seek to; -1 none
  double end = -1.0;          // playlist NPT of the end to apply; -1 none
  bool sets_end = false;      // the end is applied (a rewind keeps the one there is)
  std::uint64_t version = 0;  // of the facts it was made from
  PlayRequest request;        // as asked, for the log
  // Why the speed asked for is not the one taken (trick play the data
  // cannot give); empty when it is. For the log of a play carried out.
  std::string speed_refused;
};

// Works a play out from the facts, asking the probe where the index places
// things. Nothing of the stream moves, and nothing is logged. Any thread.
PlayPlan make_plan(const PlayFacts& facts, const PlayRequest& request, PlayProbe& probe);

// The unchecked request of a speed, start and end; and its answer written
// back into them, false (nothing written) when there was no stream.
PlayRequest unchecked_play(double speed, double start, double end);
bool write_back(const PlayAnswer& answer, double& speed, double& start, double& end);

bool is_trick(double speed);
// The speed comes from a client (an RTSP Scale), so it may be any size.
int trick_multiple(double speed);

}  // namespace Halvern::Streamer
