#include "rclcpp/logging.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rclcpp/detail/executable.hpp"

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

// Console lines written while a callback runs wait in `pending` until it
// returns (or the buffer fills): one write for the lines of a callback
// instead of one each. Lines of other threads join the same buffer, so the
// order of lines stays the order they were logged in.
constexpr size_t kPendingLimit = 64 * 1024;

void flush_console();

struct Output {
  Output() {
    pending.reserve(kPendingLimit);
    // Never destroyed (see output()), so lines still pending at exit can
    // be written then.
    std::atexit(&flush_console);
  }
  std::mutex mutex;
  LogOutputHandler handler;
  bool console_enabled = true;
  const std::string format = output_format_from_environment();
  std::string pending;
  // Held from taking the pending lines until they are written, so batches
  // of different threads reach stderr in order.
  std::mutex write_mutex;
  std::string writing;
};

Output &output() {
  static Output *out = [] {
    auto *o = new Output();
    add_callback_end_hook(&flush_console);
    return o;
  }();
  return *out;
}

void flush_console() {
  Output &out = output();
  std::lock_guard<std::mutex> write_lock(out.write_mutex);
  {
    std::lock_guard<std::mutex> lock(out.mutex);
    if (out.pending.empty()) {
      return;
    }
    out.writing.swap(out.pending);
  }
  std::fwrite(out.writing.data(), 1, out.writing.size(), stderr);
  std::fflush(stderr);
  out.writing.clear();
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
      return;
    }
    hook();
  }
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
  const long long time_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  va_list args;
  va_start(args, format);
  const std::string &message = format_message(format != nullptr ? format : "", args);
  va_end(args);
  if (name == nullptr) {
    name = "";
  }

  Output &out = output();
  {
    std::lock_guard<std::mutex> lock(out.mutex);
    if (out.handler) {
      std::string line;
      render_line(line, out.format, location, severity, name, time_ns, message);
      out.handler(location, severity, name, time_ns, message, line);
      return;
    }
    if (!out.console_enabled) {
      return;
    }
    render_line(out.pending, out.format, location, severity, name, time_ns, message);
    out.pending += '\n';
    // Outside callbacks nobody flushes later; errors go out at once in case
    // the process is about to end abnormally.
    if (in_executor_callback() && severity < LOG_SEVERITY_ERROR &&
        out.pending.size() < kPendingLimit) {
      return;
    }
  }
  // Whole lines per write, so lines of different processes stay whole.
  flush_console();
}

void flush_log_output() { flush_console(); }

void set_console_output_enabled(bool enabled) {
  flush_console();
  Output &out = output();
  std::lock_guard<std::mutex> lock(out.mutex);
  out.console_enabled = enabled;
}

LogOutputHandler set_log_output_handler(LogOutputHandler handler) {
  flush_console();
  Output &out = output();
  std::lock_guard<std::mutex> lock(out.mutex);
  std::swap(out.handler, handler);
  return handler;
}

}  // namespace detail
}  // namespace rclcpp
