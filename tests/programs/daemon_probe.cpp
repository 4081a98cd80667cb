// A small daemon for the process-framework tests. Options come before the
// configuration file, which stays the last argument:
//   --backoff-ms N    milliseconds per second of restart back-off
//   --run-exit N      run returns N at once instead of waiting for SIGTERM
//   --term-exit N     run returns N after SIGTERM (0 by default)
//   --configure N     configure returns N
//   --preconfigure N  preconfigure returns N
//   --crash           run raises SIGSEGV
//   --busy-thread     configure starts a thread that logs until the process
//                     ends, as the never-stopped stream threads do
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/daemon/process.h"
#include "foundation/log/stream.h"
#include "foundation/mt/condition.h"
#include "foundation/mt/sleep.h"
#include "foundation/mt/thread.h"
#include "foundation/time/clock.h"

namespace {

pthread_t main_thread;

class Chatter : public Torvex::MT::Thread {
public:
  void run() override {
    for (unsigned long i = 0;; ++i) {
      Torvex::Log::Summary() << "chatter " << i << "\n";
      if (i == 0) started.signal();
      Torvex::MT::sleep_us(100);
    }
  }
  Torvex::MT::Condition started;
};

// Never stopped nor destroyed.
Chatter* chatter = nullptr;

class Probe : public Torvex::Daemon::Process {
public:
  Probe()
      : Process("probe", "1.0", "/nonexistent/probe.cfg.xml", "probe", "/nonexistent/probe.log",
                "/nonexistent/probe.pid") {}

  int preconfigure_result = 0, configure_result = 0, run_exit = -1, term_exit = 0;
  bool crash = false, busy_thread = false;

protected:
  int preconfigure() override { return preconfigure_result; }
  int configure() override {
    Torvex::Log::Summary() << "configure as uid " << getuid() << " gid " << getgid() << "\n";
    if (busy_thread) {
      chatter = new Chatter;
      chatter->start();
      chatter->started.wait();
    }
    return configure_result;
  }
  void reconfigure() override {
    Torvex::Log::Summary() << "reconfigure on " << (pthread_equal(pthread_self(), main_thread) ? "main" : "another")
                           << " thread\n";
  }
  int run() override {
    Torvex::Log::Summary() << "running as pid " << getpid() << " uid " << getuid() << " gid " << getgid() << "\n";
    if (crash) raise(SIGSEGV);
    if (run_exit >= 0) return run_exit;
    const Torvex::Time::Clock& clock = Torvex::Time::Clock::system();
    while (!wait_for_shut_down(clock, clock.monotonic() + 3600)) {
    }
    return term_exit;
  }
  void cleanup() override { Torvex::Log::Summary() << "cleanup\n"; }
};

Probe probe;

}  // namespace

int main(int argc, char** argv) {
  main_thread = pthread_self();
  // The probe's own options go before the last argument; the process is
  // handed the rest, as sorvend's main hands it the command line.
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const bool last = i + 1 == argc;
    const auto number = [&] { return i + 1 < argc - 1 ? std::atoi(argv[++i]) : 0; };
    if (!last && option == "--backoff-ms")
      probe.set_backoff_unit_ms(number());
    else if (!last && option == "--run-exit")
      probe.run_exit = number();
    else if (!last && option == "--term-exit")
      probe.term_exit = number();
    else if (!last && option == "--configure")
      probe.configure_result = number();
    else if (!last && option == "--preconfigure")
      probe.preconfigure_result = number();
    else if (!last && option == "--crash")
      probe.crash = true;
    else if (!last && option == "--busy-thread")
      probe.busy_thread = true;
    else
      rest.push_back(argv[i]);
  }
  rest.push_back(nullptr);
  return probe.start(static_cast<int>(rest.size()) - 1, rest.data());
}
