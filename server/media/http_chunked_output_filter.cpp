/*
 * Registers the "http-chunked" output filter, which frames each send unit in place: a hexadecimal
 * size line goes in front and a CR LF behind.
 */
#include "media/http_chunked_output_filter.h"

#include <cstdio>

#include "core/output.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/stream.h"
#include "foundation/misc/segment_buffer.h"

namespace Halvern::Streamer {
namespace {

Torvex::Init::AutoRegister<OutputFilter, HTTPChunkedOutputFilter, Torvex::XML::Element&> registration(
    &Output::filter_registry, "http-chunked");

}  // namespace

HTTPChunkedOutputFilter::HTTPChunkedOutputFilter(Torvex::XML::Element& element) : OutputFilter(element) {
  Torvex::Log::Detail() << "Creating HTTP chunked output filter" << std::endl;
}

void HTTPChunkedOutputFilter::filter(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>&, SendFlags, double,
                                     double) {
  // Taken before the insert, so that the size line does not count itself.
  const unsigned long length = data.get_length();
  // 4096 bytes give "1000\r\n" and n = 6; the closing segment then starts at line + 4, the CR LF.
  const int n = std::snprintf(chunk_header, sizeof chunk_header, "%lX\r\n", length);
  auto* line = reinterpret_cast<unsigned char*>(chunk_header);
  data.insert({nullptr, line, static_cast<std::uint64_t>(n)}, 0);
  // An empty unit gives "0\r\n\r\n": the last chunk and an empty trailer.
  data.add({nullptr, line + n - 2, 2});
}

}  // namespace Halvern::Streamer
