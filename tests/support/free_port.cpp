#include "support/free_port.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

namespace TestSupport {

namespace {

const char* const LOCK_DIRECTORY = "/tmp/sorvend-test-ports";
constexpr int RANGE = 16384;  // ports looked at, below the ephemeral ones

// The first port the system hands out by itself (32768 by default).
int first_ephemeral_port() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int first = 0;
  return range >> first && first > 1024 ? first : 32768;
}

// A socket of the type bound to 127.0.0.1:`port` (0: one the system
// chooses), or -1.
int bound_socket(int port, int socket_type) {
  const int fd = ::socket(AF_INET, socket_type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

bool bindable(int port, int socket_type) {
  const int fd = bound_socket(port, socket_type);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A port the system hands out itself: what is left when no lock file can
// be made.
int any_port(int socket_type) {
  const int fd = bound_socket(0, socket_type);
  if (fd < 0) return -1;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  const int port =
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 ? ntohs(address.sin_port) : -1;
  ::close(fd);
  return port;
}

}  // namespace

int free_port(int socket_type) {
  static std::mutex mutex;
  static std::mt19937 random(std::random_device{}());
  std::lock_guard<std::mutex> guard(mutex);
  // Shared by the test processes of every user of the machine.
  if (::mkdir(LOCK_DIRECTORY, 01777) == 0) ::chmod(LOCK_DIRECTORY, 01777);
  const int end = first_ephemeral_port();
  const int begin = end - RANGE > 1024 ? end - RANGE : 1024;
  const int start = static_cast<int>(random() % static_cast<unsigned>(end - begin));
  bool locking = false;
  for (int k = 0; k < end - begin; ++k) {
    const int port = begin + (start + k) % (end - begin);
    const std::string lock = std::string(LOCK_DIRECTORY) + "/" + std::to_string(port);
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EACCES) continue;  // another user's, in use or not
    if (fd < 0) break;
    locking = true;
    // Held by another test process, or by this one for an earlier call.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !bindable(port, socket_type)) {
      ::close(fd);
      continue;
    }
    // The descriptor stays open, and the lock held, until the process ends.
    return port;
  }
  return locking ? -1 : any_port(socket_type);
}

}  // namespace TestSupport
