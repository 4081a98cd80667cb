#pragma once

namespace Halvern::Streamer {

class Directory;

// The asset directory that directory providers and inputs consult for index
// paths, index rates and playlist contents: the one the server sets up, or
// one a test sets. Until one is set, an unconfigured directory (no index
// files, no providers).
// Thread contract: set on the main thread before streams start or providers
// are created; read from any thread.
Directory& asset_directory();
// Null goes back to the unconfigured directory.
void set_asset_directory(Directory* directory);

}  // namespace Halvern::Streamer
