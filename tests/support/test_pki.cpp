/*
 * Generates a throwaway set of keys and certificates with the openssl program and shares it among
 * the test processes of a build. The first user in a process takes a file lock, then either reuses
 * a recent complete set or builds one in a side directory and moves it into place. Later calls in
 * that process get the same object and do not check the age again.
 */
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace TestSupport {

// The static is built on first use, and concurrent callers wait for it. If the constructor throws,
// the next call tries again.
const TestPKI& TestPKI::get() {
  static const TestPKI pki;
  return pki;
}

namespace {

// Certificates made for two days stay in use for one.
constexpr auto KEPT_FOR = std::chrono::hours(24);

// Beside the test program, so that every test process of a build (ctest
// runs one per case) shares one set rather than generating keys each.
std::filesystem::path kept_pki() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("cannot find the test program: " + error.message());
  return program.parent_path() / "test-pki";
}

// The age is that of the marker file, not of the directory. A missing marker gives an error and
// counts as not fresh.
bool fresh(const std::filesystem::path& dir) {
  std::error_code error;
  const auto made = std::filesystem::last_write_time(dir / "complete", error);
  return !error && std::filesystem::file_time_type::clock::now() - made < KEPT_FOR;
}

}  // namespace

TestPKI::TestPKI() {
  const std::filesystem::path kept = kept_pki();
  dir = kept.string();
  // One process makes the set while the others wait for it.
  const int lock = ::open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + dir + ".lock");
  // Closing the descriptor drops the lock, on the early return and on an exception alike.
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  // Checked only once the lock is held, so a process that waited finds the set its predecessor
  // made instead of making another.
  if (fresh(kept)) return;

  const std::string making = dir + ".new";
  // Clears what an interrupted run may have left here.
  std::filesystem::remove_all(making);
  std::filesystem::create_directory(making);
  make(making + "/");
  // Written last, after every openssl command has succeeded, so its presence means a whole set and
  // its time starts the 24 hours.
  std::ofstream(making + "/complete") << "";
  // rename cannot replace a directory that has contents, so the old set goes first. The lock file
  // lies beside the directory and survives this.
  std::filesystem::remove_all(kept);
  std::filesystem::rename(making, kept);
}

// The order matters: the CA comes first because it signs the server and client requests, and the
// DER and encrypted forms are derived from the server files made before them. The nocn certificate
// is self-signed and has an organisation but no common name.
void TestPKI::make(const std::string& d) const {
  const std::string days = " -days 2";
  openssl("req -x509 -newkey rsa:2048 -nodes -keyout " + d + "ca.key -out " + d + "ca.pem" + days +
          " -subj '/CN=Test CA'");
  openssl("genrsa -traditional -out " + d + "server.key 2048");
  openssl("req -new -key " + d + "server.key -subj /CN=localhost -out " + d + "server.csr");
  openssl("x509 -req -in " + d + "server.csr -CA " + d + "ca.pem -CAkey " + d + "ca.key -CAcreateserial -out " + d +
          "server.pem" + days);
  openssl("x509 -in " + d + "server.pem -outform DER -out " + d + "server.der");
  openssl("rsa -in " + d + "server.key -traditional -aes128 -passout 'pass:" + pass_phrase + "' -out " + d +
          "server-enc.key");
  openssl("req -new -newkey rsa:2048 -nodes -keyout " + d + "client.key -subj /CN=alice -out " + d + "client.csr");
  openssl("x509 -req -in " + d + "client.csr -CA " + d + "ca.pem -CAkey " + d + "ca.key -CAcreateserial -out " + d +
          "client.pem" + days);
  openssl("req -x509 -newkey rsa:2048 -nodes -keyout " + d + "nocn.key -out " + d + "nocn.pem" + days +
          " -subj /O=Nameless");
  openssl("x509 -in " + d + "ca.pem -trustout -addtrust serverAuth -out " + d + "trusted.pem");
}

void TestPKI::openssl(const std::string& arguments) const {
  // The program's output is discarded, so a failure is reported by the command line alone, which
  // can be run by hand to see the reason.
  const std::string command = "openssl " + arguments + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string TestPKI::text(const std::string& name) const {
  std::ifstream in(path(name), std::ios::binary);
  // Fails the test without ending it; the caller then gets an empty string.
  EXPECT_TRUE(in) << "cannot read " << path(name);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace TestSupport
