// The loopback connection pair that tests and fuzz targets drive a
// connection through.
#include "support/tcp_pair.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <exception>
#include <string>

namespace TCPPairTest {

// A timer signal whose handler restarts nothing, as a fuzzer's is: every
// blocking call it meets fails with EINTR.
class InterruptingTimer {
public:
  explicit InterruptingTimer(long microseconds) {
    struct sigaction quiet {};
    quiet.sa_flags = SA_SIGINFO;
    quiet.sa_sigaction = [](int, siginfo_t*, void*) {};
    ::sigaction(SIGALRM, &quiet, &before);
    const itimerval every{{0, microseconds}, {0, microseconds}};
    ::setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~InterruptingTimer() {
    const itimerval stopped{};
    ::setitimer(ITIMER_REAL, &stopped, nullptr);
    // One already sent must not meet the default action, which ends the
    // process.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, &alarm, &mask);
    const timespec none{};
    while (::sigtimedwait(&alarm, nullptr, &none) > 0) {
    }
    ::sigaction(SIGALRM, &before, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  }

private:
  struct sigaction before {};
};

TEST(TCPPair, IsMadeWhileATimerSignalKeepsInterruptingTheThread) {
  constexpr int PAIRS = 2000;
  int made = 0;
  std::string failure;
  {
    InterruptingTimer timer(100);
    for (int i = 0; i < PAIRS && failure.empty(); ++i) {
      try {
        TestSupport::TCPPair pair;
        if (pair.client >= 0 && pair.server >= 0) ++made;
      } catch (const std::exception& error) {
        failure = error.what();
      }
    }
  }
  EXPECT_EQ(failure, "");
  EXPECT_EQ(made, PAIRS);
}

}  // namespace TCPPairTest
