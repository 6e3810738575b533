#include "crash_console.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace rclcpp {
namespace detail {

std::atomic<bool> g_crash_began{false};

size_t next_piece(const char *ring, size_t from, size_t to, size_t limit, iovec parts[2],
                  int *count) {
  const size_t offset = from % kConsoleBufferSize;
  size_t length = std::min(to - from, limit);
  if (length < to - from) {
    const size_t first = std::min(length, kConsoleBufferSize - offset);
    const void *end = length > first ? ::memrchr(ring, '\n', length - first) : nullptr;
    if (end != nullptr) {
      length = first + static_cast<size_t>(static_cast<const char *>(end) - ring) + 1;
    } else if ((end = ::memrchr(ring + offset, '\n', first)) != nullptr) {
      length = static_cast<size_t>(static_cast<const char *>(end) - (ring + offset)) + 1;
    }
  }
  const size_t first = std::min(length, kConsoleBufferSize - offset);
  parts[0] = {const_cast<char *>(ring) + offset, first};
  parts[1] = {const_cast<char *>(ring), length - first};
  *count = parts[1].iov_len > 0 ? 2 : 1;
  return length;
}

namespace {

std::atomic<ConsoleRing *> g_ring{nullptr};
std::atomic<pid_t> g_writer_tid{0};

pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// On a fatal signal the lines not yet written go out first, then the
// signal's own action (or the handler installed before) runs, so the exit
// status stays the signal's. The whole rescue has one deadline, and no
// write in it blocks: a console that takes nothing delays the end of the
// process by the deadline at most. Only system calls and memrchr: no lock
// (the crashing thread may hold the mutex; lines it was adding are left
// out) and no allocation.
//
// The handler writes only after the writer's last piece is done, so that
// nothing lands inside a line: a piece that waits for the console is
// interrupted, and tail then counts what of it went. A piece that neither
// ends nor stops within a quarter of the deadline (a write no signal
// interrupts) may still land at any time: nothing is written after it.

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kCrashSignalCount = sizeof(kCrashSignals) / sizeof(kCrashSignals[0]);
struct sigaction g_previous_crash_actions[kCrashSignalCount];
std::atomic<bool> g_crash_rescued{false};
constexpr long long kCrashRescueLimitMs = 1000;
// Sent to the writer thread to end a write that waits for the console; its
// handler does nothing, and without SA_RESTART the write returns.
const int kInterruptSignal = SIGRTMAX;
std::atomic<bool> g_interrupt_installed{false};

extern "C" void interrupt_writer_handler(int) {}

long long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void sleep_one_ms() {
  const timespec pause = {0, 1000000};
  ::nanosleep(&pause, nullptr);
}

// The console as the handler writes to it, where a console that takes
// nothing makes a write fail instead of wait: stderr opened once more,
// non-blocking (a pipe or a terminal, through /proc). Setting O_NONBLOCK on
// stderr itself would change the description the writer blocks on, and
// the parent's. A socket (the journal) is written with MSG_DONTWAIT, a
// regular file never blocks. write() gives -1 with EAGAIN when there is no
// room.
struct CrashConsole {
  enum class Kind { kPlain, kReopened, kSocket, kPolled } kind = Kind::kPolled;
  int fd = STDERR_FILENO;

  CrashConsole() {
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) {
      return;
    }
    if (S_ISREG(st.st_mode)) {
      kind = Kind::kPlain;
    } else if (S_ISSOCK(st.st_mode)) {
      kind = Kind::kSocket;
    } else {
      const int reopened = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (reopened >= 0) {
        kind = Kind::kReopened;
        fd = reopened;
      }
    }
  }
  ~CrashConsole() {
    if (kind == Kind::kReopened) {
      ::close(fd);
    }
  }
  CrashConsole(const CrashConsole &) = delete;
  CrashConsole &operator=(const CrashConsole &) = delete;

  ssize_t write(iovec *parts, int count) const {
    if (kind == Kind::kSocket) {
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = static_cast<size_t>(count);
      return ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    if (kind == Kind::kPolled) {
      // Could not be reopened (out of descriptors, no /proc): a pipe that
      // polls writable takes a piece of PIPE_BUF without blocking, unless
      // the writer's last piece takes the room first.
      pollfd ready = {fd, POLLOUT, 0};
      if (::poll(&ready, 1, 0) != 1) {
        errno = EAGAIN;
        return -1;
      }
    }
    return ::writev(fd, parts, count);
  }
};

void write_ring_for_crash(long long deadline_ms) {
  ConsoleRing *out = g_ring.load(std::memory_order_acquire);
  if (out == nullptr) {
    return;
  }
  // g_crash_began is set: the writer takes no new piece. Its current one
  // ends, or stops when interrupted; the writer thread itself never sees
  // one on its way, as it holds the crash signals back meanwhile. Sent
  // again while it lasts, as the first may come before the write began.
  const long long in_flight_limit_ms = monotonic_ms() + kCrashRescueLimitMs / 4;
  const pid_t writer = g_writer_tid.load();
  while (out->writing.load()) {
    if (monotonic_ms() >= in_flight_limit_ms) {
      return;
    }
    if (writer != 0 && g_interrupt_installed.load()) {
      ::syscall(SYS_tgkill, ::getpid(), writer, kInterruptSignal);
    }
    sleep_one_ms();
  }
  size_t from = out->tail.load();
  const size_t to = out->head.load(std::memory_order_acquire);
  const CrashConsole console;
  while (from < to) {
    const long long left_ms = deadline_ms - monotonic_ms();
    if (left_ms <= 0) {
      return;
    }
    iovec parts[2];
    int count = 0;
    next_piece(out->bytes, from, to, PIPE_BUF, parts, &count);
    const ssize_t n = console.write(parts, count);
    if (n > 0) {
      from += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd ready = {console.fd, POLLOUT, 0};
      ::poll(&ready, 1, static_cast<int>(left_ms));
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

extern "C" void console_crash_handler(int signum, siginfo_t *info, void *context) {
  const int saved_errno = errno;
  const long long deadline_ms = monotonic_ms() + kCrashRescueLimitMs;
  if (!g_crash_began.exchange(true)) {
    write_ring_for_crash(deadline_ms);
    g_crash_rescued.store(true);
  } else {
    // Another thread is writing the lines; its end, or the deadline, ends
    // this wait.
    while (!g_crash_rescued.load() && monotonic_ms() < deadline_ms) {
      sleep_one_ms();
    }
  }
  size_t i = 0;
  while (i < kCrashSignalCount && kCrashSignals[i] != signum) {
    ++i;
  }
  if (i == kCrashSignalCount) {
    return;
  }
  const struct sigaction &previous = g_previous_crash_actions[i];
  ::sigaction(signum, &previous, nullptr);
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signum, info, context);
  } else if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL &&
             previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signum);
  } else {
    // Delivered with the default action once this handler returns (a
    // fault also recurs when its instruction runs again).
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signum, &default_action, nullptr);
    ::raise(signum);
  }
  errno = saved_errno;
}

}  // namespace

// On the thread's alternate stack where it has one, so that a stack
// overflow still reaches the handler. The other crash signals wait while it
// runs, and so does SIGPIPE from a console gone: the crash signal, pending
// too and lower, ends the process first.
void install_crash_handlers(ConsoleRing &ring) {
  g_ring.store(&ring, std::memory_order_release);
  struct sigaction action {};
  action.sa_sigaction = console_crash_handler;
  sigemptyset(&action.sa_mask);
  for (int signum : kCrashSignals) {
    sigaddset(&action.sa_mask, signum);
  }
  sigaddset(&action.sa_mask, SIGPIPE);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (size_t i = 0; i < kCrashSignalCount; ++i) {
    ::sigaction(kCrashSignals[i], &action, &g_previous_crash_actions[i]);
  }
  // Unless the process uses the signal itself.
  struct sigaction interrupt {};
  interrupt.sa_handler = interrupt_writer_handler;
  sigemptyset(&interrupt.sa_mask);
  struct sigaction previous {};
  if (::sigaction(kInterruptSignal, nullptr, &previous) == 0 && previous.sa_handler == SIG_DFL &&
      (previous.sa_flags & SA_SIGINFO) == 0 &&
      ::sigaction(kInterruptSignal, &interrupt, nullptr) == 0) {
    g_interrupt_installed.store(true);
  }
}

void note_console_writer_thread() { g_writer_tid.store(current_tid()); }

sigset_t hold_crash_signals() {
  sigset_t crash;
  sigemptyset(&crash);
  for (int signum : kCrashSignals) {
    sigaddset(&crash, signum);
  }
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &crash, &previous);
  return previous;
}

void release_crash_signals(const sigset_t &previous) {
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace detail
}  // namespace rclcpp
