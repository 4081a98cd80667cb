#include "core/play_plan.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>

#include "foundation/misc/saturate.h"

namespace Halvern::Streamer {

namespace {

// An end less than this after an item's start lies at its start: item
// starts are sums of durations, which carry rounding.
constexpr double END_AT_START = 1e-6;

std::string npt(double value) {
  std::ostringstream s;
  s << value;
  return s.str();
}

// The speed taken for `wanted` when the data start in item `item`: trick
// play goes in whole multiples and needs an input that builds its frames;
// a speed that cannot be taken leaves the stream at the speed it was asked
// for last, where that can go on, or at normal speed, so that a play
// always plays, and `why` says why.
double take_speed(double wanted, const PlayFacts& facts, std::size_t item, PlayProbe& probe, std::string& why) {
  if (!is_trick(wanted)) return wanted;
  const int multiple = trick_multiple(wanted);
  if (multiple == 1) return 1.0;
  const Playlist& playlist = *facts.playlist;
  const bool has_item = item < playlist.items.size();
  std::optional<bool> frames;
  const auto builds_frames = [&] {
    if (!frames) frames = has_item && probe.can_trick(item);
    return *frames;
  };
  if (multiple != 0 && builds_frames()) return multiple;
  std::ostringstream reason;
  if (multiple == 0)
    reason << "speed " << wanted << " is less than one second a second";
  else if (has_item)
    reason << "asset " << playlist.items[item].id << " has no index that lists access points";
  else
    reason << "there is no asset to play";
  why = reason.str();
  const double before = facts.requested_speed;
  return before != 0.0 && (!is_trick(before) || builds_frames()) ? before : 1.0;
}

// Playlist NPT at which an end at playlist NPT `end` stops the data: at an
// item's start when it lies there, else where the input of the item that
// holds it places it.
double place_end(const PlayFacts& facts, double end, PlayProbe& probe) {
  const Playlist& playlist = *facts.playlist;
  const PlaylistPlace place = place_in(playlist, end - facts.npt_shift);
  if (place.item >= playlist.items.size()) return end;
  const PlaylistItem& item = playlist.items[place.item];
  const double into = end - facts.npt_shift - place.begins;
  if (into < END_AT_START) return place.begins + facts.npt_shift;
  if (into >= item.get_duration()) return place.begins + item.get_duration() + facts.npt_shift;
  double f = into + item.start;
  probe.land_end(place.item, f);
  return place.begins + f - item.start + facts.npt_shift;
}

}  // namespace

PlayRequest unchecked_play(double speed, double start, double end) {
  PlayRequest request;
  request.speed = speed;
  request.start = start;
  request.end = end;
  return request;
}

bool write_back(const PlayAnswer& answer, double& speed, double& start, double& end) {
  if (answer.outcome == PlayAnswer::Outcome::NO_STREAM) return false;
  speed = answer.speed;
  start = answer.start;
  end = answer.end;
  return true;
}

bool is_trick(double speed) { return speed != 0.0 && speed != 1.0; }

int trick_multiple(double speed) { return Torvex::Misc::saturate_cast<int>(std::trunc(speed)); }

PlaylistPlace place_in(const Playlist& playlist, double p) {
  PlaylistPlace place;
  const std::vector<PlaylistItem>& items = playlist.items;
  place.item = items.size();
  if (items.empty()) return place;
  const double total = playlist.get_duration();
  if (playlist.loop && total > 0 && p >= total) {
    double passes = std::floor(p / total);
    if (p - passes * total >= total) passes += 1;
    place.pass = passes * total;
    place.bytes = Torvex::Misc::saturate_cast<std::uint64_t>(passes * static_cast<double>(playlist.get_length()));
    p = std::max(p - place.pass, 0.0);
  }
  double c = 0;
  std::uint64_t b = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    place.item = i;
    const double d = items[i].get_duration();
    if (c <= p && (p < c + d || i + 1 == items.size())) break;
    c += d;
    b += items[i].get_length();
  }
  place.begins = place.pass + c;
  place.bytes += b;
  return place;
}

double data_stop(const Playlist& playlist) {
  if (playlist.loop || playlist.live || playlist.items.empty()) return -1;
  double begins = 0;
  for (std::size_t i = 0; i + 1 < playlist.items.size(); ++i) begins += playlist.items[i].get_duration();
  const PlaylistItem& last = playlist.items.back();
  if (last.rate <= 0) return begins;
  double played = static_cast<double>(last.length) * 8.0 / last.rate - last.start;
  if (last.end != 0.0) played = std::min(played, last.end - last.start);
  return begins + std::max(played, 0.0);
}

PlayPlan make_plan(const PlayFacts& facts, const PlayRequest& request, PlayProbe& probe) {
  const Playlist& playlist = *facts.playlist;
  PlayPlan plan;
  plan.version = facts.version;
  plan.request = request;
  PlayAnswer& answer = plan.answer;
  answer.outcome = PlayAnswer::Outcome::PLAYS;
  const double origin = facts.origin;
  // Playlist NPTs from here on.
  const double start = request.start >= 0 ? request.start + origin : -1;
  const double end = request.end >= 0 ? request.end + origin : -1;
  // The request's end caps every later end.
  double effective_end = facts.request_end;
  if (facts.request_end < 0 || (end >= 0 && end <= facts.request_end)) effective_end = end;
  plan.seek = start;

  const double from = start >= 0 ? start : facts.at;
  const PlaylistPlace landing = place_in(playlist, from - facts.npt_shift);
  const bool has_item = landing.item < playlist.items.size();
  answer.speed = take_speed(request.speed, facts, landing.item, probe, plan.speed_refused);
  const bool backwards = answer.speed < 0;
  const auto in_file = [&](double p) {
    return p - facts.npt_shift - landing.begins + playlist.items[landing.item].start;
  };
  const auto from_file = [&](double f) {
    return landing.begins + f - playlist.items[landing.item].start + facts.npt_shift;
  };
  const auto refuse = [&](const std::string& why) {
    answer.outcome = PlayAnswer::Outcome::REFUSED;
    answer.refusal = why;
    return plan;
  };

  if (request.checked) {
    if (backwards && end >= 0 && end >= from) return refuse("a rewind's range runs up");
    if (!backwards && start >= 0 && end >= 0 && end <= start)
      return refuse("its range ends where it starts, or before");
  }

  // Where the data start: the stream seeks for a range, and to where it
  // stands when it goes into or out of trick play; a rewind's first picture
  // is the access point before that.
  double data_start = from;
  if (request.checked && has_item) {
    if (start >= 0 || is_trick(answer.speed) != is_trick(facts.requested_speed)) {
      double f = in_file(from);
      probe.land_start(landing.item, f);
      data_start = from_file(f);
    }
    if (backwards) {
      const int multiple = trick_multiple(answer.speed);
      double picture = 0;
      if (probe.rewind_from(landing.item, in_file(from), multiple, picture)) {
        data_start = from_file(picture);
      } else if (landing.item > 0 || playlist.loop) {
        // On from the end of the item before, round the loop from the
        // first: the playlist NPT of a loop's first pass jumps to its end.
        const std::size_t k = landing.item > 0 ? landing.item - 1 : playlist.items.size() - 1;
        const PlaylistItem& before = playlist.items[k];
        const double ends = landing.item > 0   ? landing.begins
                            : landing.pass > 0 ? landing.pass
                                               : playlist.get_duration();
        if (probe.rewind_from(k, before.get_duration() + before.start, multiple, picture))
          data_start = ends - before.get_duration() + picture - before.start + facts.npt_shift;
      } else {
        return refuse("there is nothing before " + npt(from - origin) + " to rewind");
      }
    }
  }

  if (backwards && request.checked) {
    // A rewind runs down to the playlist's start, or round a loop for
    // ever; the end the stream has stays for when it plays forwards again.
    answer.start = data_start - origin;
    answer.end = playlist.loop ? -1 : 0;
    return plan;
  }

  plan.sets_end = true;
  plan.end = effective_end;
  double stop = data_stop(playlist);
  if (request.checked && stop >= 0) {
    // The last item's own end inside its data is placed as the stream's is.
    const std::size_t last = playlist.items.size() - 1;
    const PlaylistItem& item = playlist.items[last];
    if (item.end != 0.0 && item.end - item.start < item.get_duration()) {
      double begins = 0;
      for (std::size_t i = 0; i < last; ++i) begins += playlist.items[i].get_duration();
      double f = item.end;
      probe.land_end(last, f);
      stop = begins + f - item.start;
    }
  }
  double data_end = stop;
  if (effective_end >= 0) {
    const double placed = request.checked ? place_end(facts, effective_end, probe) : effective_end;
    data_end = stop < 0 ? placed : std::min(placed, stop);
  }
  if (request.checked && start >= 0 && data_end >= 0 && std::max(start, data_start) >= data_end)
    return refuse("it starts at or past the end, at " + npt(data_end - origin));
  answer.start = data_start - origin;
  if (data_end >= 0 && (request.checked || effective_end >= 0)) {
    answer.end = data_end - origin;
  } else if (request.checked || playlist.live) {
    answer.end = -1;
  } else {
    // Unchecked plays answer the stream's duration, as a status does.
    answer.end = stop >= 0 ? stop : playlist.get_duration();
  }
  return plan;
}

}  // namespace Halvern::Streamer
