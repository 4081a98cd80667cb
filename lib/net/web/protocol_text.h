#pragma once

#include <istream>
#include <string>

namespace Torvex::Web {

// Reads one protocol line (ended by LF, CR or CR LF) onto line. False at the
// end of the stream or once a line reaches 8000 characters (then *too_long,
// when given, is set). With frame_marker, a "$" opening the line ends it at
// once: an RTSP interleaved frame's binary data follows with no line end.
bool read_protocol_line(std::istream& is, std::string& line, bool frame_marker, bool* too_long = nullptr);

// text without CR, LF and NUL, for anything written into a header block or
// a start line.
std::string without_breaks(const std::string& text);

}  // namespace Torvex::Web
