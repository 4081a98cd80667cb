/*
 * Puts a four-byte header in front of each send unit. The marker byte is set once, while filter()
 * rewrites the channel and length in the same array for every unit.
 */
#include "media/rtsp_interleave_output_filter.h"

#include "core/output.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/stream.h"
#include "foundation/misc/segment_buffer.h"

namespace Halvern::Streamer {
namespace {

Torvex::Init::AutoRegister<OutputFilter, RTSPInterleaveOutputFilter, Torvex::XML::Element&> registration(
    &Output::filter_registry, "rtsp-interleave");

}  // namespace

RTSPInterleaveOutputFilter::RTSPInterleaveOutputFilter(Torvex::XML::Element& element) : OutputFilter(element) {
  Torvex::Log::Detail() << "Creating RTSP interleave output filter" << std::endl;
}

void RTSPInterleaveOutputFilter::filter(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>& destinations,
                                        SendFlags, double, double) {
  header[1] = destinations.empty() ? 0 : static_cast<unsigned char>(destinations.front().address.port);
  // Read before the insert so that the header's own four bytes are not counted: a unit of 1316
  // bytes gives 0x05 and 0x24.
  const std::uint64_t length = data.get_length();
  header[2] = static_cast<unsigned char>(length >> 8);
  header[3] = static_cast<unsigned char>(length);
  data.insert({nullptr, header, sizeof header}, 0);
}

}  // namespace Halvern::Streamer
