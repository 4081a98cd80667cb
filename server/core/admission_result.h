#pragma once

namespace Halvern::Streamer {

// What admission control answers for a new stream.
enum class AdmissionResult { ADMITTED, FORBIDDEN, TOO_MANY_STREAMS, NOT_ENOUGH_BANDWIDTH };

}  // namespace Halvern::Streamer
