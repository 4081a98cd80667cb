/*
 * Puts the asset's bounds and the request's times on one time line, then limits where play ends.
 */
#include "core/stream_window.h"

#include "core/asset_info.h"
#include "core/stream_request.h"

namespace Halvern::Streamer {

StreamWindow StreamWindow::of(const AssetInfo& info, const StreamRequest& request) {
  StreamWindow window;
  window.playlist = info.variants[request.variant];
  window.start_npt = request.start_npt;
  window.end_npt = request.end_npt;
  double asset_end = info.end_npt;  // 0: none
  if (request.flags & StreamRequest::FLAG_CUT_AT_ASSET_START) {
    window.playlist.skip_to(info.start_npt);
    // An asset from 10 to 70 now ends at 60.
    if (asset_end != 0) asset_end -= info.start_npt;
  } else {
    window.start_npt += info.start_npt;
    // No end must stay negative: -1 shifted by 10 would become a real end at 9.
    if (window.end_npt >= 0) window.end_npt += info.start_npt;
  }
  if ((request.flags & StreamRequest::FLAG_TRUNCATE_AT_ASSET_END) && asset_end != 0) {
    window.playlist.truncate(asset_end);
  } else if (!window.playlist.live && asset_end != 0 && (window.end_npt < 0 || window.end_npt > asset_end)) {
    // An open-ended request gets this end too.
    window.end_npt = asset_end;
  }
  return window;
}

}  // namespace Halvern::Streamer
