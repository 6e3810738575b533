#ifndef RCLCPP__LOGGING_HPP_
#define RCLCPP__LOGGING_HPP_

#include <chrono>
#include <cstddef>
#include <functional>
#include <sstream>
#include <string>
#include <type_traits>

#include "rclcpp/logger.hpp"

namespace rclcpp {
namespace detail {

// Severity numbers (same values as rclcpp::Logger::Level).
constexpr int LOG_SEVERITY_UNSET = 0;
constexpr int LOG_SEVERITY_DEBUG = 10;
constexpr int LOG_SEVERITY_INFO = 20;
constexpr int LOG_SEVERITY_WARN = 30;
constexpr int LOG_SEVERITY_ERROR = 40;
constexpr int LOG_SEVERITY_FATAL = 50;

// Where a log call was made; captured once per macro use.
struct LogLocation {
  const char* function_name;
  const char* file_name;
  size_t line_number;
};

// Level of loggers that have none of their own (and no ancestor with one).
// Starts at INFO. UNSET restores INFO.
void set_default_log_level(int severity);
int get_default_log_level();

// Level of one logger by name; UNSET removes it so the logger inherits again
// from the nearest dotted ancestor ("a.b.c" -> "a.b" -> "a") or the default.
void set_logger_level(const std::string& name, int severity);

// Level in force for the logger (its own, an ancestor's, or the default).
int get_effective_log_level(const std::string& name);

// True when a message of this severity on this logger is written.
bool logger_is_enabled_for(const char* name, int severity);

// "DEBUG", "INFO", "WARN", "ERROR", "FATAL" or "UNSET" (case-insensitive;
// "WARNING" is taken as WARN). False for anything else.
bool log_severity_from_string(const std::string& text, int& severity);
const char* log_severity_name(int severity);

// Formats and writes one log line, whatever the level (the macros test the
// level first). Thread-safe: lines of different threads never interleave.
// Console lines go through a buffer of 1 MiB that a thread of its own
// writes to stderr, so a slow or stuck console never blocks the caller;
// when it is full, messages are dropped and later counted in one line (at
// most one such line a second). Only a line that could not fit the buffer
// at all is cut, and marked so. Lines logged inside an executor
// callback below ERROR may wait until the callback returns; order and text
// are kept. On SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT the lines not
// yet written are written first, for at most a second.
void log_write(const LogLocation& location, int severity, const char* name, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Waits until the console lines logged so far, and the notice of any
// messages dropped meanwhile, are written, at most `time_limit`; false when
// some were not. Done at exit, after the static objects are destroyed (the
// libraries log while they go), with a limit of 250 ms, so a stuck console
// cannot hold the process. Lines may be logged at any time, after main
// returns too, from any thread.
bool flush_console_output(std::chrono::nanoseconds time_limit);

// Writes `text` as one console line of its own (not in the log format),
// after the lines logged before it, whether console output is on or not.
// Waits at most `time_limit`; false when it was not written by then.
bool write_console_line(const std::string& text, std::chrono::nanoseconds time_limit);

// Console output on stderr; on by default (--disable-stdout-logs turns it off).
void set_console_output_enabled(bool enabled);

// Receives each message instead of the console (e.g. for tests). `line` is
// the full console line without the trailing newline. Called under the
// output lock: it must not log itself. Returns the previous handler; an empty
// handler restores console output.
using LogOutputHandler =
    std::function<void(const LogLocation& location, int severity, const std::string& name,
                       long long time_ns, const std::string& message, const std::string& line)>;
LogOutputHandler set_log_output_handler(LogOutputHandler handler);

}  // namespace detail
}  // namespace rclcpp

#define RCLCPP_LOG_CHECK_LOGGER_(logger)                                                  \
  static_assert(                                                                          \
      ::std::is_same<typename ::std::remove_cv<                                           \
                         typename ::std::remove_reference<decltype(logger)>::type>::type, \
                     ::rclcpp::Logger>::value,                                            \
      "First argument to logging macros must be an rclcpp::Logger")

#define RCLCPP_LOG_SEVERITY_IMPL_(severity, logger, ...)                                 \
  do {                                                                                   \
    RCLCPP_LOG_CHECK_LOGGER_(logger);                                                    \
    if (::rclcpp::detail::logger_is_enabled_for((logger).get_name(), (severity))) {      \
      static const ::rclcpp::detail::LogLocation rclcpp_log_location_ = {                \
          __func__, __FILE__, static_cast<size_t>(__LINE__)};                            \
      ::rclcpp::detail::log_write(rclcpp_log_location_, (severity), (logger).get_name(), \
                                  __VA_ARGS__);                                          \
    }                                                                                    \
  } while (0)

#define RCLCPP_LOG_STREAM_IMPL_(severity, logger, stream_arg)                                  \
  do {                                                                                         \
    RCLCPP_LOG_CHECK_LOGGER_(logger);                                                          \
    if (::rclcpp::detail::logger_is_enabled_for((logger).get_name(), (severity))) {            \
      static const ::rclcpp::detail::LogLocation rclcpp_log_location_ = {                      \
          __func__, __FILE__, static_cast<size_t>(__LINE__)};                                  \
      ::std::stringstream rclcpp_log_stream_;                                                  \
      rclcpp_log_stream_ << stream_arg;                                                        \
      ::rclcpp::detail::log_write(rclcpp_log_location_, (severity), (logger).get_name(), "%s", \
                                  rclcpp_log_stream_.str().c_str());                           \
    }                                                                                          \
  } while (0)

// printf-style; the format and its arguments are not evaluated when the
// logger's level is above the message's severity. As in rclcpp, the logger
// expression is evaluated once for the level test and once more to write.
#define RCLCPP_DEBUG(logger, ...) \
  RCLCPP_LOG_SEVERITY_IMPL_(::rclcpp::detail::LOG_SEVERITY_DEBUG, logger, __VA_ARGS__)
#define RCLCPP_INFO(logger, ...) \
  RCLCPP_LOG_SEVERITY_IMPL_(::rclcpp::detail::LOG_SEVERITY_INFO, logger, __VA_ARGS__)
#define RCLCPP_WARN(logger, ...) \
  RCLCPP_LOG_SEVERITY_IMPL_(::rclcpp::detail::LOG_SEVERITY_WARN, logger, __VA_ARGS__)
#define RCLCPP_ERROR(logger, ...) \
  RCLCPP_LOG_SEVERITY_IMPL_(::rclcpp::detail::LOG_SEVERITY_ERROR, logger, __VA_ARGS__)
#define RCLCPP_FATAL(logger, ...) \
  RCLCPP_LOG_SEVERITY_IMPL_(::rclcpp::detail::LOG_SEVERITY_FATAL, logger, __VA_ARGS__)

#define RCLCPP_DEBUG_STREAM(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(::rclcpp::detail::LOG_SEVERITY_DEBUG, logger, stream_arg)
#define RCLCPP_INFO_STREAM(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(::rclcpp::detail::LOG_SEVERITY_INFO, logger, stream_arg)
#define RCLCPP_WARN_STREAM(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(::rclcpp::detail::LOG_SEVERITY_WARN, logger, stream_arg)
#define RCLCPP_ERROR_STREAM(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(::rclcpp::detail::LOG_SEVERITY_ERROR, logger, stream_arg)
#define RCLCPP_FATAL_STREAM(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(::rclcpp::detail::LOG_SEVERITY_FATAL, logger, stream_arg)

#endif  // RCLCPP__LOGGING_HPP_
