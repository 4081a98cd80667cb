#pragma once

#include "core/playlist.h"

namespace Halvern::Streamer {

struct AssetInfo;
struct StreamRequest;

// What a stream plays of an asset: the request's variant playlist, cut to
// the asset's NPT window as the request's flags ask, with the request's
// NPTs on that playlist's time line. The stream manager plans a new stream
// by it, and a stream replans its playlist by it when a live asset grows.
struct StreamWindow {
  Playlist playlist;
  // The request's start and end (negative: none) on the playlist's time
  // line: offset by the asset's start unless the playlist is cut there,
  // and the end bounded by the asset's end unless the playlist is live or
  // truncated there.
  double start_npt = 0.0;
  double end_npt = -1.0;

  // The request's variant must exist in `info`.
  static StreamWindow of(const AssetInfo& info, const StreamRequest& request);
};

}  // namespace Halvern::Streamer
