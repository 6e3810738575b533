#include "rclcpp/logging.hpp"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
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
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crash_console.hpp"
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

// Never destroyed: libraries log from their own threads while the static
// objects go at exit.
LevelTable &level_table() {
  static LevelTable *table = new LevelTable();
  return *table;
}

std::string output_format_from_environment() {
  const char *env = std::getenv("RCUTILS_CONSOLE_OUTPUT_FORMAT");
  return (env != nullptr && env[0] != '\0') ? env : kDefaultOutputFormat;
}

// Console lines go into a fixed ring that one writer thread drains, so a
// console that takes lines slowly, or not at all, never holds up the
// threads that log. A full ring drops new messages and counts them; once
// there is room again one line says how many were dropped, at most one such
// line a second (lines taken meanwhile go ahead of it). Lines logged inside
// an executor callback wake the writer when the callback returns (one
// wake-up for its lines), errors and lines of other threads at once.
// A longer line (without its '\n') could never fit the ring: it is cut.
constexpr size_t kMaxConsoleLine = kConsoleBufferSize - 1;
constexpr auto kDropNoticeInterval = std::chrono::seconds(1);
// What the last lines get at exit before the process ends without them.
constexpr auto kExitFlushLimit = std::chrono::milliseconds(250);

struct Output {
  std::mutex mutex;
  LogOutputHandler handler;
  bool console_enabled = true;
  const std::string format = output_format_from_environment();
  ConsoleRing ring;
  size_t dropped = 0;  // messages not taken since the last notice
  std::chrono::steady_clock::time_point next_notice{};
  bool writer_asleep = false;  // waits on writer_wake until someone clears it
  std::condition_variable writer_wake;
  std::condition_variable written;  // tail moved (flushes wait on it)
};

// Never destroyed, so that lines can still be written at exit and from the
// crash handler.
std::atomic<Output *> g_output{nullptr};

Output &output() {
  static Output *out = [] {
    auto *o = new Output();
    g_output.store(o, std::memory_order_release);
    return o;
  }();
  return *out;
}

size_t ring_used(const Output &out) {
  return out.ring.head.load(std::memory_order_relaxed) -
         out.ring.tail.load(std::memory_order_acquire);
}

bool append_locked(Output &out, const std::string &line) {
  // The room is read before the crash flag (both in one total order with
  // the handler's): room that the writer's last piece frees after the
  // handler took its start is never filled while the handler writes it.
  const size_t used = out.ring.head.load(std::memory_order_relaxed) - out.ring.tail.load();
  if (line.size() > kConsoleBufferSize - used || g_crash_began.load()) {
    return false;
  }
  const size_t head = out.ring.head.load(std::memory_order_relaxed);
  const size_t offset = head % kConsoleBufferSize;
  const size_t first = std::min(line.size(), kConsoleBufferSize - offset);
  std::memcpy(out.ring.bytes + offset, line.data(), first);
  std::memcpy(out.ring.bytes, line.data() + first, line.size() - first);
  out.ring.head.store(head + line.size(), std::memory_order_release);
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

// The count of messages dropped since the last notice, before the next
// line that is taken once the ring has room, or later when the last notice
// went less than kDropNoticeInterval ago.
void append_dropped_notice_locked(Output &out) {
  const auto now = std::chrono::steady_clock::now();
  if (now < out.next_notice) {
    return;
  }
  static const LogLocation location = {__func__, __FILE__, static_cast<size_t>(__LINE__)};
  const std::string message =
      std::to_string(out.dropped) + " log messages dropped: the console did not take them";
  std::string line;
  render_line(line, out.format, location, LOG_SEVERITY_WARN, "rclcpp", now_ns(), message);
  end_line(line);
  if (append_locked(out, line)) {
    out.dropped = 0;
    out.next_notice = now + kDropNoticeInterval;
  }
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

// The same, notifying under the lock, for callers that wait on it anyway.
void wake_writer_locked(Output &out) {
  if (claim_writer_wake_locked(out)) {
    out.writer_wake.notify_one();
  }
}

// Waits until the lines in the ring now are written, at most until
// `deadline`.
bool wait_written_locked(Output &out, std::unique_lock<std::mutex> &lock,
                         std::chrono::steady_clock::time_point deadline) {
  const size_t target = out.ring.head.load(std::memory_order_relaxed);
  wake_writer_locked(out);
  return out.written.wait_until(lock, deadline, [&out, target] {
    return out.ring.tail.load(std::memory_order_acquire) >= target;
  });
}

// Writes bytes [from, to) of the ring piece by piece, moving tail after
// each. Once a crash began it stops for good: the handler writes the rest.
void write_ring(Output &out, size_t from, size_t to, size_t piece_limit) {
  bool wait_for_room = piece_limit != SIZE_MAX;
  while (from < to) {
    if (wait_for_room) {
      // Here rather than in the write, so that a crash signal for this
      // thread, held back during the write, does not wait for the console.
      pollfd ready = {STDERR_FILENO, POLLOUT, 0};
      ::poll(&ready, 1, -1);
    }
    const sigset_t held = hold_crash_signals();
    // Marked before the crash flag is read, and the handler sets the flag
    // before it reads the mark: one of the two sees the other.
    out.ring.writing.store(true);
    if (g_crash_began.load()) {
      out.ring.writing.store(false);
      release_crash_signals(held);
      for (;;) {
        ::pause();
      }
    }
    iovec parts[2];
    int count = 0;
    next_piece(out.ring.bytes, from, to, piece_limit, parts, &count);
    const ssize_t n = ::writev(STDERR_FILENO, parts, count);
    if (n > 0) {
      from += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      // Someone made stderr non-blocking.
      wait_for_room = true;
    } else if (n == 0 || errno != EINTR) {
      // Closed or no console: these lines have nowhere to go.
      from = to;
    }
    out.ring.tail.store(from);
    out.ring.writing.store(false);
    release_crash_signals(held);
  }
}

// How much of the ring one write takes: all of it on a file (or /dev/null),
// which takes a write whole without waiting for a reader. A pipe, socket
// or terminal gets pieces of PIPE_BUF once it has room: a pipe never mixes
// such a piece with another writer's bytes, and a piece seldom waits.
size_t console_piece_limit() {
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) == 0 &&
      (S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && ::isatty(STDERR_FILENO) == 0))) {
    return SIZE_MAX;
  }
  return PIPE_BUF;
}

void writer_main(Output &out) {
  const size_t piece_limit = console_piece_limit();
  std::unique_lock<std::mutex> lock(out.mutex);
  for (;;) {
    if (out.dropped > 0) {
      append_dropped_notice_locked(out);
    }
    const size_t from = out.ring.tail.load(std::memory_order_relaxed);
    const size_t to = out.ring.head.load(std::memory_order_relaxed);
    if (from == to) {
      out.writer_asleep = true;
      if (out.dropped > 0) {
        // The notice is due later.
        out.writer_wake.wait_until(lock, out.next_notice, [&out] { return !out.writer_asleep; });
        out.writer_asleep = false;
      } else {
        out.writer_wake.wait(lock, [&out] { return !out.writer_asleep; });
      }
      continue;
    }
    lock.unlock();
    write_ring(out, from, to, piece_limit);
    lock.lock();
    out.written.notify_all();
  }
}

// The exit flush, after the last lines the libraries log: gRPC's and
// Cyclone's come while static objects are destroyed (the upload channel,
// the DDS participant; Cyclone's last is "Finis."), so it is no atexit
// handler but a destructor of the program, which the C library runs after
// every atexit handler and static object of it.
__attribute__((destructor)) void flush_at_exit() { flush_console_output(kExitFlushLimit); }

// The writer thread and the crash handlers come with the first console
// line.
void start_console(Output &out) {
  static std::once_flag once;
  std::call_once(once, [&out] {
    std::thread([&out] {
      AlternateSignalStack stack;
      note_console_writer_thread();
      writer_main(out);
    }).detach();
    install_crash_handlers(out.ring);
  });
}

// Wakes the writer for lines held back until a callback returned.
void wake_console_writer() {
  Output *out = g_output.load(std::memory_order_acquire);
  if (out == nullptr || ring_used(*out) == 0) {
    return;
  }
  std::lock_guard<std::mutex> lock(out->mutex);
  wake_writer_locked(*out);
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

// The calling thread's buffers, reused from line to line so that a line
// allocates nothing once they have grown.
struct LineBuffers {
  std::string message;
  std::string line;
};

// A thread's thread-locals are destroyed before it ends, the main thread's
// at exit before the static objects, whose destruction (the upload
// channel's, the DDS participant's) has gRPC and Cyclone log again; so
// may a library's thread on its way out. Lines logged after that take
// buffers of their own: the flag is set by the buffers' destructor and,
// being trivial, outlives them.
thread_local bool t_line_buffers_gone = false;

struct ThreadLineBuffers {
  LineBuffers buffers;
  ThreadLineBuffers() = default;
  ThreadLineBuffers(const ThreadLineBuffers &) = delete;
  ThreadLineBuffers &operator=(const ThreadLineBuffers &) = delete;
  ~ThreadLineBuffers() { t_line_buffers_gone = true; }
};

thread_local ThreadLineBuffers t_line_buffers;

void format_message(std::string &message, const char *format, va_list args) {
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
    return;
  }
  if (static_cast<size_t>(needed) > message.size()) {
    message.resize(static_cast<size_t>(needed));
    std::vsnprintf(&message[0], message.size() + 1, format, args);
  }
  message.resize(static_cast<size_t>(needed));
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
  std::optional<LineBuffers> own;
  LineBuffers &buffers = t_line_buffers_gone ? own.emplace() : t_line_buffers.buffers;
  const std::string &message = buffers.message;
  va_list args;
  va_start(args, format);
  format_message(buffers.message, format != nullptr ? format : "", args);
  va_end(args);
  if (name == nullptr) {
    name = "";
  }

  Output &out = output();
  // Rendered before taking the lock.
  std::string &line = buffers.line;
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
    if (out.dropped > 0) {
      append_dropped_notice_locked(out);
    }
    const bool taken = append_locked(out, line);
    if (!taken) {
      ++out.dropped;
    }
    // A drop's notice goes as soon as the writer has made room. Errors go
    // out before the callback returns, in case the process is about to
    // end; a ring half full goes out before it fills.
    if (!taken || !in_executor_callback() || severity >= LOG_SEVERITY_ERROR ||
        ring_used(out) > kConsoleBufferSize / 2) {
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
  wake_writer_locked(out);
  // After the lines before it, as room comes.
  if (!out.written.wait_until(lock, deadline, [&out, &line] {
        return line.size() <= kConsoleBufferSize - ring_used(out);
      })) {
    return false;
  }
  append_locked(out, line);
  return wait_written_locked(out, lock, deadline);
}

bool flush_console_output(std::chrono::nanoseconds time_limit) {
  Output *out = g_output.load(std::memory_order_acquire);
  if (out == nullptr) {
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  std::unique_lock<std::mutex> lock(out->mutex);
  if (out->dropped > 0) {
    // A flush (the one at exit among them) does not leave the count of
    // dropped messages waiting for the notice's next second.
    out->next_notice = {};
    append_dropped_notice_locked(*out);
  }
  return wait_written_locked(*out, lock, deadline);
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
