/*
 * Serves both keep-alives and play requests for one stream, chosen by which attributes the message
 * carries. A play request has its numbers checked and normalised before the single call that acts
 * on the stream, so a refused value leaves the stream untouched.
 */
#include "control/mh_stream_control.h"

#include <cmath>

#include "control/server_object_access.h"
#include "control/stream_manager_access.h"
#include "core/playlist_item.h"
#include "core/server.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/stream.h"

namespace Halvern::Streamer {

namespace {

Torvex::Init::AutoRegister<Torvex::Message::Handler, MH_StreamControl, Torvex::XML::Element&> registration(
    &server.message_broker.handler_registry, "stream-control");

// Negative times pass, since they mean "none" further on; NaN, both infinities and anything above
// MAX_NPT fail, while MAX_NPT itself is accepted.
bool valid_npt(double seconds) { return std::isfinite(seconds) && seconds <= PlaylistItem::MAX_NPT; }

}  // namespace

MH_StreamControl::MH_StreamControl(Torvex::XML::Element& config)
    : MH_StreamControl(config, server_stream_access(), server_access()) {}

MH_StreamControl::MH_StreamControl(Torvex::XML::Element& config, StreamAccess& stream_seam, ServerAccess& server_seam)
    : ControlHandler(config, "stream-control", false, stream_seam, server_seam) {}

std::string MH_StreamControl::handle_message(Torvex::XML::Element& request, Torvex::XML::Element&) {
  const std::uint64_t id = read_id(request);
  if (id == 0) return "Bad ID";
  Torvex::Log::StreamSet log;

  // Presence decides, not value: speed="1" alone is already a play request, although 1 is also the
  // default.
  if (!request.has_attr("speed") && !request.has_attr("offset") && !request.has_attr("end")) {
    log.detail << "External keepalive for stream " << std::hex << id << std::endl;
    if (streams.keep_alive(id)) return "";
    log.error << "External keepalive for unknown stream " << std::hex << id << std::endl;
    return "No such stream";
  }

  // Only finiteness is checked for the speed, so zero and negative values are passed on to
  // play_stream.
  double speed = request.get_attr_real("speed", 1.0);
  double offset = request.get_attr_real("offset", -1.0);
  double end = request.get_attr_real("end", -1.0);
  // The text is read as strtod reads it, which takes "nan" and "inf" too:
  // no stream can play at or seek to those, nor to a time past any end.
  if (!std::isfinite(speed)) return "Bad speed";
  if (!valid_npt(offset)) return "Bad offset";
  if (!valid_npt(end)) return "Bad end";
  // Below 0 is "none", as -1 is.
  if (offset < 0) offset = -1.0;
  // An end of -5 passes valid_npt and becomes -1 here, whereas 0 stays a real time; the log lines
  // below rely on the same split at 0.
  if (end < 0) end = -1.0;
  log.detail << "External play control for stream " << std::hex << id << std::dec << ", speed " << speed;
  if (offset >= 0) log.detail << ", offset " << offset;
  if (end >= 0) log.detail << ", end " << end;
  log.detail << std::endl;
  if (streams.play_stream(id, speed, offset, end)) return "";
  log.error << "External play control for unknown stream " << std::hex << id << std::endl;
  return "No such stream";
}

}  // namespace Halvern::Streamer
