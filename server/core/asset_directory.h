#pragma once

namespace Halvern::Streamer {

class Directory;

// The asset directory that directory providers and inputs consult for index
// paths, index rates and playlist contents: the server's, unless a test has
// set another.
// Thread contract: set on the main thread before streams start or providers
// are created; read from any thread.
Directory& asset_directory();
// Null goes back to the server's directory.
void set_asset_directory(Directory* directory);

}  // namespace Halvern::Streamer
