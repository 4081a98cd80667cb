#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Halvern::Streamer {

// The server's one point of file access for stream data: opening (with direct
// I/O where asked), positioning and reading, with their error logging.
// No state: any thread may call it. One File is used by one thread at a time.
class DiskAccess {
public:
  // An open file; closing it is the handle's own business, so no path that
  // drops the handle can leak the descriptor.
  class File {
  public:
    explicit File(int descriptor, bool direct_io) : fd(descriptor), direct(direct_io) {}
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    int get_fd() const { return fd; }
    // False when direct I/O was asked for but the file system refused it.
    bool is_direct() const { return direct; }

  private:
    int fd;
    bool direct;
  };

  // Null (and a logged line) when the file cannot be opened. A file system
  // that refuses direct I/O gets buffered reads instead, logged once per open.
  std::unique_ptr<File> open(const std::string& path, bool direct);
  bool seek(File* file, std::uint64_t offset);
  // One read(2): bytes read, 0 at the end of the file or on a logged error.
  std::uint64_t read(File* file, void* memory, std::uint64_t length);

  // Hooks the server calls at fixed points; nothing to do yet.
  void configure() {}
  void reconfigure() {}
  void tick() {}
};

}  // namespace Halvern::Streamer
