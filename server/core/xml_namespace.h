#pragma once

namespace Halvern::Streamer {

// The namespace that the server's own documents bind the prefix "hv" to:
// control requests and replies, status elements and stream notifications.
// A plain character constant, so that static initialisers may use it.
inline constexpr const char* XML_NAMESPACE = "urn:halvern:sorvend";

}  // namespace Halvern::Streamer
