#pragma once

#include <string>

#include "support/temp_dir.h"

namespace TestSupport {

// The configuration (for SorvendProcess::foreground_config) of a sorvend
// that serves one asset, "sample" (the transport-stream file `media`, paced
// at sample_mux_rate), over RTSP on 127.0.0.1:`port`: the outputs "rtp",
// "udp" (the element `udp`, by default one without filters) and
// "interleaved" chosen by a transport map in that order of preference, an
// SDP DESCRIBE template, stream-end announcements and a 3 s keep-alive.
// The asset's directory file is written into `dir`.
std::string rtsp_sorvend_config(const TempDir& dir, int port, const std::string& media,
                                const std::string& udp = "<udp id=\"udp\"/>");

// An RTSP controller's `describe` element that answers with the SDP of a
// transport stream over RTP (payload type 33), naming the asset.
extern const char* const MP2T_DESCRIBE;

// The output element whose id is `id` among the "outputs" of a
// configuration given as text (the shipped conf/sorvend.cfg.xml, say),
// without its "group" child, so that the test's own scheduling group serves
// it; "" when there is none.
std::string configured_output(const std::string& configuration, const std::string& id);

// Waits until the RTSP server on `port` describes `url`: it serves before
// its asset directory has been read. False when it does not in time: a
// bound on a server that never does, which a sanitized build on a busy
// machine takes well past 20 s to start.
bool wait_until_described(int port, const std::string& url, double seconds = 120);

}  // namespace TestSupport
