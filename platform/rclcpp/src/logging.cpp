#include "rclcpp/logging.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rclcpp/detail/executable.hpp"
#include "rclcpp/detail/signal_stack.hpp"

namespace rclcpp {
namespace detail {

namespace {

constexpr const char *kDefaultOutputFormat = "[{severity}] [{time}] [{name}]: {message}";

// Levels are read on every log call from every thread; set rarely.
struct LevelTable {
  std::atomic<int> default_level{LOG_SEVERITY_INFO};
  // Lets the common case (no per-logger levels) skip the lock.
  std::atomic<bool> has_logger_levels{false};
  std::shared_mutex mutex;
  std::unordered_map<std::string, int> logger_levels;
};

LevelTable &level_table() {
  static LevelTable table;
  return table;
}

std::string output_format_from_environment() {
  const char *env = std::getenv("RCUTILS_CONSOLE_OUTPUT_FORMAT");
  return (env != nullptr && env[0] != '\0') ? env : kDefaultOutputFormat;
}

// Console lines go into a fixed ring that one writer thread drains, so a
// console that takes lines slowly, or not at all, never holds up the
// threads that log. A full ring drops new messages and counts them; once
// there is room again one line says how many were dropped. Lines logged
// inside an executor callback wake the writer when the callback returns
// (one wake-up for its lines), errors and lines of other threads at once.
constexpr size_t kConsoleBufferSize = 1024 * 1024;
// A longer line is cut to this, so that one message never takes the whole
// ring nor is dropped only for its size.
constexpr size_t kMaxConsoleLine = kConsoleBufferSize / 4;
// What the last lines get at exit before the process ends without them.
constexpr auto kExitFlushLimit = std::chrono::milliseconds(250);

struct Output {
  std::mutex mutex;
  LogOutputHandler handler;
  bool console_enabled = true;
  const std::string format = output_format_from_environment();
  // Allocated once and never freed: the crash handler writes from it.
  char *const ring = new char[kConsoleBufferSize];
  // Bytes ever appended and ever written; ring[i % size] holds byte i.
  // head moves under the mutex, tail on the writer thread only; atomic so
  // that the crash handler reads them without the mutex.
  std::atomic<size_t> head{0};
  std::atomic<size_t> tail{0};
  size_t dropped = 0;  // messages not taken since the last notice
  // Set by the writer while a piece may be on its way to the console, so
  // that the crash handler can wait for it instead of writing it twice.
  std::atomic<bool> writing{false};
  bool writer_asleep = false;  // waits on writer_wake until someone clears it
  std::condition_variable writer_wake;
  std::condition_variable written;  // tail moved (flushes wait on it)
};

// Never destroyed, so that lines can still be written at exit and from the
// crash handler.
std::atomic<Output *> g_output{nullptr};

// Set once a crash signal has come: from then on the writer starts no new
// piece, no line goes in, and the crash handler writes what is left.
std::atomic<bool> g_crash_began{false};

Output &output() {
  static Output *out = [] {
    auto *o = new Output();
    g_output.store(o, std::memory_order_release);
    return o;
  }();
  return *out;
}

size_t ring_used(const Output &out) {
  return out.head.load(std::memory_order_relaxed) - out.tail.load(std::memory_order_acquire);
}

bool append_locked(Output &out, const std::string &line) {
  // The room is read before the crash flag (both in one total order with
  // the handler's): room that the writer's last piece frees after the
  // handler took its start is never filled while the handler writes it.
  const size_t used = out.head.load(std::memory_order_relaxed) - out.tail.load();
  if (line.size() > kConsoleBufferSize - used || g_crash_began.load()) {
    return false;
  }
  const size_t head = out.head.load(std::memory_order_relaxed);
  const size_t offset = head % kConsoleBufferSize;
  const size_t first = std::min(line.size(), kConsoleBufferSize - offset);
  std::memcpy(out.ring + offset, line.data(), first);
  std::memcpy(out.ring, line.data() + first, line.size() - first);
  out.head.store(head + line.size(), std::memory_order_release);
  return true;
}

void render_line(std::string &line, const std::string &format, const LogLocation &location,
                 int severity, const char *name, long long time_ns, const std::string &message);

// Ends a console line with its '\n'; a line longer than kMaxConsoleLine is
// first cut to it, at a character boundary, and says so at its end.
void end_line(std::string &line) {
  static const char kMark[] = " [cut: the message was too long for the console]";
  if (line.size() <= kMaxConsoleLine) {
    line += '\n';
    return;
  }
  size_t keep = kMaxConsoleLine - (sizeof(kMark) - 1);
  // Not inside a UTF-8 sequence.
  while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  line.resize(keep);
  line += kMark;
  line += '\n';
}

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The count of dropped messages, in the console's place of the lines they
// stand for; false when there is no room for it either.
bool append_dropped_notice_locked(Output &out) {
  static const LogLocation location = {__func__, __FILE__, static_cast<size_t>(__LINE__)};
  const std::string message =
      std::to_string(out.dropped) + " log messages dropped: the console did not take them";
  std::string line;
  render_line(line, out.format, location, LOG_SEVERITY_WARN, "rclcpp", now_ns(), message);
  line += '\n';
  if (!append_locked(out, line)) {
    return false;
  }
  out.dropped = 0;
  return true;
}

// Clears writer_asleep; true when the caller must notify writer_wake (after
// unlocking).
bool claim_writer_wake_locked(Output &out) {
  if (!out.writer_asleep || ring_used(out) == 0) {
    return false;
  }
  out.writer_asleep = false;
  return true;
}

std::atomic<pid_t> g_writer_tid{0};

pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Lays out the next piece of ring bytes [from, to) for one writev and
// returns its length: at most PIPE_BUF bytes, which a pipe takes in one go
// and never mixes with another write's bytes, cut after the last line end
// in it so that another write can only land between lines. A line longer
// than PIPE_BUF goes in pieces of PIPE_BUF; nothing but the rest of it is
// written until it is whole. Used by the crash handler too.
size_t next_piece(const char *ring, size_t from, size_t to, iovec parts[2], int *count) {
  const size_t offset = from % kConsoleBufferSize;
  size_t length = std::min(to - from, size_t{PIPE_BUF});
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

// Writes bytes [from, to) of the ring piece by piece, moving tail after
// each. Once a crash began it stops for good: the handler writes the rest.
void write_ring(Output &out, size_t from, size_t to) {
  while (from < to) {
    // Marked before the crash flag is read, and the handler sets the flag
    // before it reads the mark: one of the two sees the other.
    out.writing.store(true);
    if (g_crash_began.load()) {
      out.writing.store(false);
      for (;;) {
        ::pause();
      }
    }
    iovec parts[2];
    int count = 0;
    next_piece(out.ring, from, to, parts, &count);
    const ssize_t n = ::writev(STDERR_FILENO, parts, count);
    if (n > 0) {
      from += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      // Someone made stderr non-blocking.
      pollfd ready = {STDERR_FILENO, POLLOUT, 0};
      ::poll(&ready, 1, 100);
    } else if (n == 0 || errno != EINTR) {
      // Closed or no console: these lines have nowhere to go.
      from = to;
    }
    out.tail.store(from);
    out.writing.store(false);
  }
}

void writer_main(Output &out) {
  std::unique_lock<std::mutex> lock(out.mutex);
  for (;;) {
    const size_t from = out.tail.load(std::memory_order_relaxed);
    const size_t to = out.head.load(std::memory_order_relaxed);
    if (from == to) {
      out.writer_asleep = true;
      out.writer_wake.wait(lock, [&out] { return !out.writer_asleep; });
      continue;
    }
    lock.unlock();
    write_ring(out, from, to);
    lock.lock();
    if (out.dropped > 0) {
      append_dropped_notice_locked(out);
    }
    out.written.notify_all();
  }
}

void install_crash_handlers();

void flush_at_exit() { flush_console_output(kExitFlushLimit); }

// The writer thread, the exit flush and the crash handlers come with the
// first console line.
void start_console(Output &out) {
  static std::once_flag once;
  std::call_once(once, [&out] {
    std::thread([&out] {
      AlternateSignalStack stack;
      g_writer_tid.store(current_tid());
      writer_main(out);
    }).detach();
    std::atexit(&flush_at_exit);
    install_crash_handlers();
  });
}

// Wakes the writer for lines held back until a callback returned.
void wake_console_writer() {
  Output *out = g_output.load(std::memory_order_acquire);
  if (out == nullptr || ring_used(*out) == 0) {
    return;
  }
  bool wake;
  {
    std::lock_guard<std::mutex> lock(out->mutex);
    wake = claim_writer_wake_locked(*out);
  }
  if (wake) {
    out->writer_wake.notify_one();
  }
}

// ------------------------------------------------------------ crashes
//
// On a fatal signal the lines not yet written go out first, then the
// signal's own action (or the handler installed before) runs, so the exit
// status stays the signal's. The whole rescue has one deadline, and no
// write in it blocks: a console that takes nothing delays the end of the
// process by the deadline at most. Only system calls and memrchr: no lock
// (the crashing thread may hold the mutex; lines it was adding are left
// out) and no allocation.
//
// A line may come twice: when the writer's last piece has not gone within
// a quarter of the deadline, the handler writes it again rather than lose
// it. Pieces end at line ends, so the copy never lands inside a line, but
// for a line longer than PIPE_BUF that the writer was in the middle of.

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kCrashSignalCount = sizeof(kCrashSignals) / sizeof(kCrashSignals[0]);
struct sigaction g_previous_crash_actions[kCrashSignalCount];
std::atomic<bool> g_crash_rescued{false};
constexpr long long kCrashRescueLimitMs = 1000;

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
  Output *out = g_output.load(std::memory_order_acquire);
  if (out == nullptr) {
    return;
  }
  // g_crash_began is set: the writer takes no new piece. Its current one
  // goes by itself unless the console is stuck (or this is the writer).
  const long long in_flight_limit_ms = monotonic_ms() + kCrashRescueLimitMs / 4;
  while (current_tid() != g_writer_tid.load() && out->writing.load() &&
         monotonic_ms() < in_flight_limit_ms) {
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
    next_piece(out->ring, from, to, parts, &count);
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

// On the thread's alternate stack where it has one, so that a stack
// overflow still reaches the handler. The other crash signals wait while it
// runs, and so does SIGPIPE from a console gone: the crash signal, pending
// too and lower, ends the process first.
void install_crash_handlers() {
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
}

int effective_level_locked(LevelTable &table, std::string name) {
  while (true) {
    auto it = table.logger_levels.find(name);
    if (it != table.logger_levels.end()) {
      return it->second;
    }
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) {
      return table.default_level.load(std::memory_order_relaxed);
    }
    name.resize(dot);
  }
}

// Into a buffer of the calling thread, reused from line to line.
const std::string &format_message(const char *format, va_list args) {
  thread_local std::string message;
  if (message.capacity() < 512) {
    message.reserve(512);
  }
  message.resize(message.capacity());
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(&message[0], message.size() + 1, format, copy);
  va_end(copy);
  if (needed < 0) {
    message = format;
    return message;
  }
  if (static_cast<size_t>(needed) > message.size()) {
    message.resize(static_cast<size_t>(needed));
    std::vsnprintf(&message[0], message.size() + 1, format, args);
  }
  message.resize(static_cast<size_t>(needed));
  return message;
}

bool token_is(const std::string &format, size_t open, size_t close, const char *token) {
  const size_t length = std::char_traits<char>::length(token);
  return close - open - 1 == length && format.compare(open + 1, length, token) == 0;
}

// Appends the line to `line`, without allocating once it has room.
void render_line(std::string &line, const std::string &format, const LogLocation &location,
                 int severity, const char *name, long long time_ns, const std::string &message) {
  size_t pos = 0;
  while (pos < format.size()) {
    const size_t open = format.find('{', pos);
    if (open == std::string::npos) {
      line.append(format, pos, std::string::npos);
      break;
    }
    line.append(format, pos, open - pos);
    const size_t close = format.find('}', open);
    if (close == std::string::npos) {
      line.append(format, open, std::string::npos);
      break;
    }
    if (token_is(format, open, close, "severity")) {
      line += log_severity_name(severity);
    } else if (token_is(format, open, close, "name")) {
      line += name;
    } else if (token_is(format, open, close, "message")) {
      line += message;
    } else if (token_is(format, open, close, "time")) {
      char text[48];
      const int n = std::snprintf(text, sizeof(text), "%lld.%09lld", time_ns / 1000000000LL,
                                  time_ns % 1000000000LL);
      line.append(text, static_cast<size_t>(n));
    } else if (token_is(format, open, close, "time_as_nanoseconds")) {
      line += std::to_string(time_ns);
    } else if (token_is(format, open, close, "function_name")) {
      line += location.function_name;
    } else if (token_is(format, open, close, "file_name")) {
      line += location.file_name;
    } else if (token_is(format, open, close, "line_number")) {
      line += std::to_string(location.line_number);
    } else {
      // Unknown tokens stay as written.
      line.append(format, open, close - open + 1);
    }
    pos = close + 1;
  }
}

}  // namespace

// Hooks for output held back while an executor callback runs. Here rather
// than in the executor so that logging, which uses them, needs no DDS.
namespace {

constexpr size_t kMaxCallbackEndHooks = 8;
std::atomic<CallbackEndHook> callback_end_hooks[kMaxCallbackEndHooks];
thread_local int callback_depth = 0;

}  // namespace

void add_callback_end_hook(CallbackEndHook hook) {
  for (auto &slot : callback_end_hooks) {
    CallbackEndHook current = slot.load();
    if (current == hook) {
      return;
    }
    // Lost the slot to another hook, or to this one from another thread.
    if ((current == nullptr && slot.compare_exchange_strong(current, hook)) || current == hook) {
      return;
    }
  }
}

bool in_executor_callback() { return callback_depth > 0; }

void run_callback_end_hooks() {
  for (auto &slot : callback_end_hooks) {
    CallbackEndHook hook = slot.load(std::memory_order_acquire);
    if (hook == nullptr) {
      break;
    }
    hook();
  }
  // Last: the callback's batched DDS writes leave before its console lines.
  wake_console_writer();
}

void begin_executor_callback() { ++callback_depth; }

void end_executor_callback() {
  if (--callback_depth == 0) {
    run_callback_end_hooks();
  }
}

void set_default_log_level(int severity) {
  level_table().default_level.store(severity == LOG_SEVERITY_UNSET ? LOG_SEVERITY_INFO : severity,
                                    std::memory_order_relaxed);
}

int get_default_log_level() { return level_table().default_level.load(std::memory_order_relaxed); }

void set_logger_level(const std::string &name, int severity) {
  if (name.empty()) {
    set_default_log_level(severity);
    return;
  }
  LevelTable &table = level_table();
  std::unique_lock<std::shared_mutex> lock(table.mutex);
  if (severity == LOG_SEVERITY_UNSET) {
    table.logger_levels.erase(name);
  } else {
    table.logger_levels[name] = severity;
  }
  table.has_logger_levels.store(!table.logger_levels.empty(), std::memory_order_release);
}

int get_effective_log_level(const std::string &name) {
  LevelTable &table = level_table();
  if (!table.has_logger_levels.load(std::memory_order_acquire)) {
    return table.default_level.load(std::memory_order_relaxed);
  }
  std::shared_lock<std::shared_mutex> lock(table.mutex);
  return effective_level_locked(table, name);
}

bool logger_is_enabled_for(const char *name, int severity) {
  LevelTable &table = level_table();
  if (!table.has_logger_levels.load(std::memory_order_acquire)) {
    return severity >= table.default_level.load(std::memory_order_relaxed);
  }
  return severity >= get_effective_log_level(name != nullptr ? name : "");
}

bool logger_is_enabled_for(const std::string &name, int severity) {
  return logger_is_enabled_for(name.c_str(), severity);
}

bool log_severity_from_string(const std::string &text, int &severity) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  static const std::pair<const char *, int> kNames[] = {
      {"UNSET", LOG_SEVERITY_UNSET}, {"DEBUG", LOG_SEVERITY_DEBUG},  {"INFO", LOG_SEVERITY_INFO},
      {"WARN", LOG_SEVERITY_WARN},   {"WARNING", LOG_SEVERITY_WARN}, {"ERROR", LOG_SEVERITY_ERROR},
      {"FATAL", LOG_SEVERITY_FATAL},
  };
  for (const auto &entry : kNames) {
    if (upper == entry.first) {
      severity = entry.second;
      return true;
    }
  }
  return false;
}

const char *log_severity_name(int severity) {
  switch (severity) {
    case LOG_SEVERITY_DEBUG:
      return "DEBUG";
    case LOG_SEVERITY_INFO:
      return "INFO";
    case LOG_SEVERITY_WARN:
      return "WARN";
    case LOG_SEVERITY_ERROR:
      return "ERROR";
    case LOG_SEVERITY_FATAL:
      return "FATAL";
    default:
      return "UNSET";
  }
}

void log_write(const LogLocation &location, int severity, const char *name, const char *format,
               ...) {
  const long long time_ns = now_ns();
  va_list args;
  va_start(args, format);
  const std::string &message = format_message(format != nullptr ? format : "", args);
  va_end(args);
  if (name == nullptr) {
    name = "";
  }

  Output &out = output();
  // Rendered before taking the lock, into a buffer of the calling thread.
  thread_local std::string line;
  line.clear();
  render_line(line, out.format, location, severity, name, time_ns, message);
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(out.mutex);
    if (out.handler) {
      out.handler(location, severity, name, time_ns, message, line);
      return;
    }
    if (!out.console_enabled) {
      return;
    }
    start_console(out);
    end_line(line);
    // Nothing after a drop goes ahead of the line that counts it.
    if ((out.dropped > 0 && !append_dropped_notice_locked(out)) || !append_locked(out, line)) {
      ++out.dropped;
      // The notice goes as soon as the writer has made room.
      wake = claim_writer_wake_locked(out);
    } else if (!in_executor_callback() || severity >= LOG_SEVERITY_ERROR ||
               ring_used(out) > kConsoleBufferSize / 2) {
      // Errors go out before the callback returns, in case the process is
      // about to end; a ring half full goes out before it fills.
      wake = claim_writer_wake_locked(out);
    }
  }
  if (wake) {
    out.writer_wake.notify_one();
  }
}

bool write_console_line(const std::string &text, std::chrono::nanoseconds time_limit) {
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  Output &out = output();
  std::string line = text;
  end_line(line);
  std::unique_lock<std::mutex> lock(out.mutex);
  start_console(out);
  if (claim_writer_wake_locked(out)) {
    out.writer_wake.notify_one();
  }
  // After the lines before it, as room comes.
  if (!out.written.wait_until(lock, deadline, [&out, &line] {
        return line.size() <= kConsoleBufferSize - ring_used(out);
      })) {
    return false;
  }
  append_locked(out, line);
  const size_t target = out.head.load(std::memory_order_relaxed);
  if (claim_writer_wake_locked(out)) {
    out.writer_wake.notify_one();
  }
  return out.written.wait_until(lock, deadline, [&out, target] {
    return out.tail.load(std::memory_order_acquire) >= target;
  });
}

bool flush_console_output(std::chrono::nanoseconds time_limit) {
  Output *out = g_output.load(std::memory_order_acquire);
  if (out == nullptr) {
    return true;
  }
  std::unique_lock<std::mutex> lock(out->mutex);
  const size_t target = out->head.load(std::memory_order_relaxed);
  if (claim_writer_wake_locked(*out)) {
    out->writer_wake.notify_one();
  }
  return out->written.wait_for(lock, time_limit, [out, target] {
    return out->tail.load(std::memory_order_acquire) >= target;
  });
}

void set_console_output_enabled(bool enabled) {
  Output &out = output();
  std::lock_guard<std::mutex> lock(out.mutex);
  out.console_enabled = enabled;
}

LogOutputHandler set_log_output_handler(LogOutputHandler handler) {
  Output &out = output();
  std::lock_guard<std::mutex> lock(out.mutex);
  std::swap(out.handler, handler);
  return handler;
}

}  // namespace detail
}  // namespace rclcpp
