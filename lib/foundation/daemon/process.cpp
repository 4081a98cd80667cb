#include "foundation/daemon/process.h"

#include <execinfo.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <streambuf>
#include <vector>

#include "foundation/file/path.h"
#include "foundation/init/sequence.h"
#include "foundation/log/distributor.h"
#include "foundation/log/level_filter.h"
#include "foundation/log/rate_filter.h"
#include "foundation/log/stream.h"
#include "foundation/log/stream_channel.h"
#include "foundation/log/timestamp_filter.h"
#include "foundation/mt/thread.h"

namespace Torvex::Daemon {

namespace {

const char* const DEFAULT_TIMESTAMP = "%a %d %b %H:%M:%*S [%*L]: ";
// Lines of one kind written per second before the rest are only counted.
constexpr int DEFAULT_SIMILAR_PER_SECOND = 5;
constexpr long MAX_BACKOFF_S = 60;
constexpr int MAX_FRAMES = 100;

// The process whose handlers are active.
std::atomic<Process*> current{nullptr};

// A buffered output stream buffer over a descriptor it does not own.
class FdBuf : public std::streambuf {
public:
  explicit FdBuf(int descriptor) : fd(descriptor) { setp(buffer, buffer + sizeof buffer); }
  ~FdBuf() override { sync(); }

protected:
  int_type overflow(int_type c) override {
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  int sync() override {
    const char* p = pbase();
    while (p < pptr()) {
      ssize_t n = ::write(fd, p, static_cast<size_t>(pptr() - p));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        setp(buffer, buffer + sizeof buffer);
        return -1;
      }
      p += n;
    }
    setp(buffer, buffer + sizeof buffer);
    return 0;
  }

private:
  int fd;
  char buffer[4096];
};

// The chain from the global logger to the log destination; disconnected
// when it goes, so that no thread reaches it afterwards.
struct LogChain {
  LogChain(std::ostream& out, const std::string& format, int level, int similar)
      : channel(out), stamp(channel, format), rate(stamp, similar), filter(rate, level) {
    Log::logger.connect(&filter);
  }
  ~LogChain() { Log::logger.disconnect(&filter); }

  Log::StreamChannel channel;
  Log::TimestampFilter stamp;
  Log::RateFilter rate;
  Log::LevelFilter filter;
};

// SIGTERM and SIGHUP; SIGINT (Ctrl-C) too when it is taken like SIGTERM.
sigset_t control_signals(bool interrupt) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  if (interrupt) sigaddset(&set, SIGINT);
  return set;
}

// A process started with SIGINT ignored (a shell's background job, nohup)
// leaves Ctrl-C to whoever started it.
bool interrupt_ignored() {
  struct sigaction action {};
  sigaction(SIGINT, nullptr, &action);
  return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN;
}

// Accepts the control signals for a process that runs the work. They stay
// blocked in every thread, so only this thread's sigwait sees them.
class SignalThread : public MT::Thread {
public:
  explicit SignalThread(const sigset_t& signals) : set(signals) {}
  ~SignalThread() override { cancel(); }

  void run() override {
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) continue;
      if (stopping) return;
      if (signal == SIGHUP)
        sighup(signal);
      else
        sigterm(signal);
    }
  }

  // Ends the thread between two signals rather than cancelling it, which
  // could cut a `reconfigure` short.
  void stop() {
    if (!is_running()) return;
    stopping = true;
    pthread_kill(get_handle(), SIGTERM);
    join();
  }

private:
  const sigset_t set;
  std::atomic<bool> stopping{false};
};

// Async-signal-safe output for the fatal-signal report.
void write_all(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void write_text(int fd, const char* text) { write_all(fd, text, strlen(text)); }

void write_number(int fd, long value) {
  char digits[24];
  size_t at = sizeof digits;
  const bool negative = value < 0;
  unsigned long v = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    digits[--at] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) digits[--at] = '-';
  write_all(fd, digits + at, sizeof digits - at);
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGILL: return "illegal instruction";
    case SIGABRT: return "aborted";
    case SIGFPE: return "floating point exception";
    case SIGSEGV: return "segment violation";
    default: return "unknown";
  }
}

long monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

}  // namespace

Process::Process(const std::string& program_name, const std::string& program_version, const std::string& config_file,
                 const std::string& root_element, const std::string& log_file, const std::string& pid_file)
    : name(program_name),
      version(program_version),
      default_config_file(config_file),
      config_element(root_element),
      default_log_file(log_file),
      default_pid_file(pid_file),
      config(std::cerr, XML::Parser::FLAG_OPTIMISE | XML::Parser::FLAG_KEEP_WHITESPACE) {}

Process::~Process() {
  Process* self = this;
  current.compare_exchange_strong(self, nullptr);
}

int Process::start(int argc, char** argv) {
  const char* program = argc > 0 && argv[0] ? argv[0] : name.c_str();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage(std::cout, program);
      return 0;
    }
  }
  // One argument at most, the file: an option, or a second file that would
  // silently win over the first, is a mistake.
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') continue;
    std::cerr << program << ": unknown option " << argv[i] << "\n";
    usage(std::cerr, program);
    return 2;
  }
  if (argc > 2) {
    std::cerr << program << ": one configuration file only, not " << argc - 1 << ":";
    for (int i = 1; i < argc; ++i) std::cerr << " " << argv[i];
    std::cerr << "\n";
    usage(std::cerr, program);
    return 2;
  }

  Init::Sequence::run();

  // Blocked before anything else, so that a SIGHUP or SIGTERM sent while the
  // configuration is read waits for the signal thread instead of killing us.
  accept_interrupt = !interrupt_ignored();
  const sigset_t blocked = control_signals(accept_interrupt);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);

  const std::string file = argc > 1 ? argv[argc - 1] : default_config_file;
  config.filenames.push_back(file);
  if (!config.read(config_element)) {
    // Bad XML or a wrong root has been reported on the lines before, with
    // where.
    switch (config.content()) {
      case XML::Configuration::Content::BAD_XML:
        std::cerr << program << ": Config file " << file << " is not valid XML";
        break;
      case XML::Configuration::Content::BAD_ROOT:
        std::cerr << program << ": Config file " << file << " does not hold a <" << config_element << "> configuration";
        break;
      case XML::Configuration::Content::GOOD:
        std::cerr << program << ": Can't read config file " << file;
        if (config.open_error() != 0) std::cerr << ": " << strerror(config.open_error());
        break;
    }
    std::cerr << std::endl;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return 2;
  }
  config.track_reads();
  // Checked before detaching as well as when the identity changes: a name
  // that does not exist would otherwise give the shell success, and then a
  // serving process that ends at once, restarted for ever.
  if (const std::string missing = missing_identity(); !missing.empty()) {
    std::cerr << program << ": Can't find " << missing << "\n";
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return 2;
  }

  const bool background = config.get_value_bool("background/@daemon", true);
  // Read in either mode, so that a setting of the other mode is not
  // reported as unused.
  const std::string log_file = config.get_value("log/@file", default_log_file);
  const std::string pid_file = config.get_value("daemon/pid/@file", default_pid_file);
  const bool restart = config.get_value_bool("watchdog/@restart", true);
  int fd = STDOUT_FILENO;
  std::unique_ptr<FdBuf> file_buffer;
  std::unique_ptr<std::ostream> file_stream;
  std::ostream* out = &std::cout;
  if (background) {
    fd = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::cerr << program << ": Unable to open logfile " << log_file << ": " << strerror(errno) << std::endl;
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      return 2;
    }
    file_buffer = std::make_unique<FdBuf>(fd);
    file_stream = std::make_unique<std::ostream>(file_buffer.get());
    out = file_stream.get();
  }
  const int level = config.get_value_int("log/@level", 2);
  int result;
  {
    LogChain chain(*out, config.get_value("log/@timestamp", DEFAULT_TIMESTAMP), level,
                   config.get_value_int("log/@similar-per-second", DEFAULT_SIMILAR_PER_SECOND));
    log_fd = fd;
    log_level = level;
    log_rate = &chain.rate;
    Log::Summary() << name << " version " << version << " starting\n";

    result = preconfigure();
    if (result != 0) {
      Log::Error() << "Preconfigure failed: " << result << "\n";
    } else {
      if (background) {
        if (daemon(0, 0) != 0) Log::Error() << "Can't become daemon: " << strerror(errno) << "\n";
        write_pid_file(pid_file);
      }

      current = this;
      // The first call loads the unwinder, which the fatal-signal handler
      // must not do.
      void* frames[1];
      backtrace(frames, 1);
      struct sigaction fatal {};
      fatal.sa_handler = sigevil;
      sigemptyset(&fatal.sa_mask);
      for (int signal : {SIGSEGV, SIGILL, SIGFPE, SIGABRT}) sigaction(signal, &fatal, nullptr);
      ::signal(SIGPIPE, SIG_IGN);

      if (background && restart)
        result = master_loop();
      else
        result = serve();
    }
    log_fd = -1;
    log_rate = nullptr;
  }
  if (file_buffer) {
    file_stream.reset();
    file_buffer.reset();
    ::close(fd);
  }
  return result;
}

void Process::usage(std::ostream& out, const char* program) const {
  const char* slash = std::strrchr(program, '/');
  out << "Usage: " << (slash ? slash + 1 : program) << " [CONFIG-FILE]\n"
      << name << " version " << version << ".\n"
      << "Reads CONFIG-FILE, an XML file with the root element <" << config_element << ">\n"
      << "(default " << default_config_file << ").\n"
      << "By default it runs in the background under a watchdog that restarts it,\n"
      << "logs to " << default_log_file << " and writes its pid to " << default_pid_file << ".\n"
      << "With <background daemon=\"no\"/> in the configuration it stays in the\n"
      << "foreground and logs to standard output; Ctrl-C stops it.\n"
      << "SIGHUP reloads, SIGTERM stops.\n";
}

void Process::report_unread_config() {
  Log::Error log;
  config.report_unread(log, "configuration");
}

int Process::serve() {
  SignalThread signals(control_signals(accept_interrupt));
  if (!signals.start()) Log::Error() << "Can't start the signal thread\n";
  int result = configure();
  if (result == 0) {
    if (change_identity()) {
      result = run();
      cleanup();
    } else {
      result = 2;
    }
  }
  signals.stop();
  return result;
}

void Process::write_pid_file(const std::string& file) {
  // Never through a symbolic link: the pid file is written as root.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = std::to_string(getpid()) + "\n";
  write_all(fd, text.data(), text.size());
  ::close(fd);
}

std::string Process::missing_identity() const {
  if (getuid() != 0) return "";
  const std::string user = config.get_value("security/@user", "");
  const std::string group = config.get_value("security/@group", "");
  if (!group.empty() && File::Path::group_name_to_id(group) < 0) return "group " + group;
  if (!user.empty() && File::Path::user_name_to_id(user) < 0) return "user " + user;
  return "";
}

bool Process::change_identity() {
  const std::string user = config.get_value("security/@user", "");
  const std::string group = config.get_value("security/@group", "");
  if (getuid() != 0) return true;
  Log::StreamSet log;

  int gid = -1;
  if (!group.empty()) {
    gid = File::Path::group_name_to_id(group);
    if (gid < 0) {
      log.error << "Can't find group " << group << "\n";
      return false;
    }
  }
  int uid = -1;
  gid_t user_gid = 0;
  if (!user.empty()) {
    uid = File::Path::user_name_to_id(user);
    passwd entry{}, *found = nullptr;
    std::vector<char> buffer(16384);
    if (uid < 0 || getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
      log.error << "Can't find user " << user << "\n";
      return false;
    }
    user_gid = found->pw_gid;
  }

  // Root's supplementary groups go before the ids change, or the process
  // would keep them.
  if (!user.empty() || gid >= 0) {
    const int supplementary = !user.empty() ? initgroups(user.c_str(), gid >= 0 ? static_cast<gid_t>(gid) : user_gid)
                                            : setgroups(1, reinterpret_cast<const gid_t*>(&gid));
    if (supplementary != 0) {
      log.error << "Can't change group: " << strerror(errno) << "\n";
      return false;
    }
  }
  if (gid >= 0) {
    log.summary << "Changing to group " << group << " (" << gid << ")\n";
    if (setgid(static_cast<gid_t>(gid)) != 0) {
      log.error << "Can't change group: " << strerror(errno) << "\n";
      return false;
    }
  }
  // Without a group of its own the user takes its login group: root's group
  // would otherwise stay with the process.
  if (uid >= 0 && gid < 0 && setgid(user_gid) != 0) {
    log.error << "Can't change group: " << strerror(errno) << "\n";
    return false;
  }
  if (uid >= 0) {
    log.summary << "Changing to user " << user << " (" << uid << ")\n";
    if (setuid(static_cast<uid_t>(uid)) != 0) {
      log.error << "Can't change user: " << strerror(errno) << "\n";
      return false;
    }
  }
  return true;
}

int Process::master_loop() {
  master = true;
  // SIGCHLD joins the blocked control signals so that one descriptor
  // reports them all.
  sigset_t set = control_signals(accept_interrupt);
  sigaddset(&set, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const int signals = signalfd(-1, &set, SFD_CLOEXEC);
  if (signals < 0) {
    Log::Error() << "Can't accept signals: " << strerror(errno) << "\n";
    return 1;
  }

  // Reads one signal, waiting at most `timeout_ms` (-1: no limit); acts on
  // SIGTERM and SIGHUP at once. False when the time ran out.
  auto accept = [&](int timeout_ms) {
    pollfd p{signals, POLLIN, 0};
    int n = poll(&p, 1, timeout_ms);
    if (n <= 0) return n < 0 && errno == EINTR;
    signalfd_siginfo info{};
    if (::read(signals, &info, sizeof info) != sizeof info) return true;
    if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT)
      shut_down_on(static_cast<int>(info.ssi_signo));
    else if (info.ssi_signo == SIGHUP)
      sighup();
    return true;
  };

  long wait = 1;
  bool first = true;
  for (;;) {
    if (shut_down) {
      Log::Summary() << "Master process exiting\n";
      break;
    }
    if (!first) {
      Log::Detail() << "Waiting for " << wait << "s\n";
      const long deadline = monotonic_ms() + wait * backoff_unit_ms;
      for (long left; !shut_down && (left = deadline - monotonic_ms()) > 0;)
        accept(static_cast<int>(std::min(left, 1000000L)));
      if (shut_down) continue;
      wait = std::min(wait * 2, MAX_BACKOFF_S);
      Log::Error() << "*** RESTARTING SLAVE ***\n";
    }
    first = false;

    Log::Summary() << "Forking slave process\n";
    const pid_t pid = fork();
    if (pid < 0) {
      Log::Error() << "Can't fork slave process: " << strerror(errno) << "\n";
      continue;
    }
    if (pid == 0) {
      ::close(signals);
      // Lines the master held back are the master's to report; reported
      // here too, they would be in the log twice.
      if (log_rate) log_rate->forget();
      master = false;
      slave_pid = 0;
      sigset_t child;
      sigemptyset(&child);
      sigaddset(&child, SIGCHLD);
      pthread_sigmask(SIG_UNBLOCK, &child, nullptr);
      return serve();
    }
    slave_pid = pid;
    Log::Detail() << "Slave process pid " << pid << " forked\n";
    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 || (reaped < 0 && errno == EINTR)) accept(-1);
    // A child that cannot be waited for any more counts as dead.
    if (reaped == pid && WIFEXITED(status)) {
      const int code = WEXITSTATUS(status);
      if (shut_down && code == 0)
        Log::Summary() << "Slave process exited OK\n";
      else
        Log::Error() << "*** Slave process " << pid << " exited with code " << code << " ***\n";
    } else {
      Log::Error() << "*** Slave process " << pid << " died ***\n";
    }
    slave_pid = 0;
  }
  ::close(signals);
  return 0;
}

void Process::sigterm() { shut_down_on(SIGTERM); }

void Process::shut_down_on(int signal) {
  if (shut_down_asked.exchange(true)) return;
  const char* what = signal == SIGINT ? "SIGINT" : "SIGTERM";
  Log::Summary() << what << " received in " << (master ? "master" : "slave") << " process\n";
  // Raised only once the line is out, so that the clean-up it starts never
  // logs ahead of it.
  shut_down = true;
  shut_down_notice.notify();
  if (master && slave_pid > 0) kill(slave_pid, SIGTERM);
}

void Process::sighup() {
  if (master) {
    Log::Summary() << "SIGHUP received in master process\n";
    if (slave_pid > 0) kill(slave_pid, SIGHUP);
  } else {
    Log::Summary() << "SIGHUP received in slave process\n";
    reconfigure();
  }
}

void Process::log_evil(int signal) {
  const int fd = log_fd;
  if (fd < 0 || log_level < 1) return;
  write_text(fd, "*** Signal received in ");
  write_text(fd, master ? "master" : "slave");
  write_text(fd, ": ");
  write_text(fd, signal_name(signal));
  write_text(fd, " (");
  write_number(fd, signal);
  write_text(fd, ") ***\n--- backtrace:\n");
  void* frames[MAX_FRAMES];
  const int count = backtrace(frames, MAX_FRAMES);
  for (int i = 0; i < count; ++i) {
    write_text(fd, "- ");
    backtrace_symbols_fd(&frames[i], 1, fd);
  }
  write_text(fd, "---\n");
}

void sigterm(int signal) {
  if (Process* process = current) process->shut_down_on(signal);
}

void sighup(int) {
  if (Process* process = current) process->sighup();
}

void sigevil(int signal) {
  if (Process* process = current) process->log_evil(signal);
  ::signal(signal, SIG_DFL);
  raise(signal);
}

}  // namespace Torvex::Daemon
