#include "net/crypto/pass_phrase.h"

#include <openssl/crypto.h>

#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstddef>

namespace Torvex::Crypto {

namespace {

const std::size_t MAX_LENGTH = 1023;

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Turns the terminal's echo off for its lifetime when fd is a terminal.
class EchoOff {
public:
  explicit EchoOff(int fd_) : fd(fd_) {
    if (!isatty(fd) || tcgetattr(fd, &saved) != 0) return;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    changed = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (changed) tcsetattr(fd, TCSAFLUSH, &saved);
  }
  bool active() const { return changed; }

private:
  int fd;
  termios saved{};
  bool changed = false;
};

}  // namespace

bool PassPhrase::read(const std::string& prompt, std::string& pass_phrase, int in_fd, int prompt_fd) {
  wipe(pass_phrase);
  char line[MAX_LENGTH + 1];
  std::size_t length = 0;
  bool got_any = false;
  {
    EchoOff echo_off(in_fd);
    write_all(prompt_fd, prompt);
    // One byte at a time, so that nothing past the line is taken from the
    // descriptor and no buffer outside `line` holds the pass phrase.
    char c;
    for (;;) {
      const ssize_t n = ::read(in_fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got_any = true;
      if (c == '\n') break;
      if (length < MAX_LENGTH) line[length++] = c;
    }
    // The typed line end was not echoed.
    if (echo_off.active()) write_all(prompt_fd, "\n");
  }
  std::size_t start = 0;
  while (start < length && is_blank(line[start])) ++start;
  std::size_t end = length;
  while (end > start && is_blank(line[end - 1])) --end;
  pass_phrase.reserve(MAX_LENGTH);
  pass_phrase.assign(line + start, end - start);
  OPENSSL_cleanse(line, sizeof line);
  return got_any;
}

void PassPhrase::wipe(std::string& pass_phrase) {
  OPENSSL_cleanse(pass_phrase.data(), pass_phrase.size());
  pass_phrase.clear();
}

}  // namespace Torvex::Crypto
