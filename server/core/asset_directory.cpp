/*
 * Keeps the directory override in an atomic pointer, where null selects the server's own.
 */
#include "core/asset_directory.h"

#include <atomic>

#include "core/directory.h"
#include "core/server.h"

namespace Halvern::Streamer {
namespace {

std::atomic<Directory*> current{nullptr};

}  // namespace

Directory& asset_directory() {
  // Loaded once, so the test and the dereference use the same pointer.
  Directory* directory = current.load(std::memory_order_acquire);
  return directory ? *directory : server.directory;
}

void set_asset_directory(Directory* directory) { current.store(directory, std::memory_order_release); }

}  // namespace Halvern::Streamer
