#pragma once

#include <cstdint>
#include <vector>

#include "core/output_filter.h"

namespace Halvern::Streamer {

// "http-chunked": each send unit becomes one chunk of an HTTP/1.1 chunked
// body; the stream's final empty unit becomes the last chunk.
// Thread contract: as every output filter (see output_filter.h).
class HTTPChunkedOutputFilter : public OutputFilter {
public:
  explicit HTTPChunkedOutputFilter(Torvex::XML::Element& config);

  void filter(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>& destinations, SendFlags flags, double now,
              double npt) override;

private:
  char chunk_header[18] = {};  // size line of the current unit; its CR LF also ends the chunk
};

}  // namespace Halvern::Streamer
