/*
 * Keeps one process-wide rclcpp::Logger for the diagnostic centre and writes printf-style lines to
 * it. SetCenterLogger replaces the stored logger and CenterLogger returns a copy of it.
 * DiagLogInfo and DiagLogError gather their variadic arguments and pass them to Write. Write
 * checks the level, formats into a string and logs it with a fixed location per severity.
 */
#include "diagnostic_center/center_logger.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace diagnostic_center {
namespace {

// A function-local static, created on first use with the name "diagnostic_center" until
// SetCenterLogger replaces it.
rclcpp::Logger& Stored() {
  static rclcpp::Logger logger = rclcpp::get_logger("diagnostic_center");
  return logger;
}

// One line on the centre's logger; the level is tested before formatting, as
// the logging macros do.
void Write(int severity, const char* format, va_list args) {
  // Static, so each location is built once. Any severity other than INFO is written with the error
  // location.
  static const rclcpp::detail::LogLocation info = {"DiagLogInfo", __FILE__,
                                                   static_cast<size_t>(__LINE__)};
  static const rclcpp::detail::LogLocation error = {"DiagLogError", __FILE__,
                                                    static_cast<size_t>(__LINE__)};
  const rclcpp::Logger logger = CenterLogger();
  if (!rclcpp::detail::logger_is_enabled_for(logger.get_name(), severity)) return;
  // The length probe consumes a va_list, so it runs on a copy and args stays usable for the real
  // formatting.
  va_list copy;
  va_copy(copy, args);
  // With a null buffer vsnprintf returns the length without the terminator. A negative result
  // (format error) leaves text empty.
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  // size + 1 counts the terminator, which std::string's buffer has room for.
  if (size > 0) std::vsnprintf(&text[0], text.size() + 1, format, args);
  // The formatted text goes through "%s", so a '%' inside it is not read as a format again.
  rclcpp::detail::log_write(severity == rclcpp::detail::LOG_SEVERITY_INFO ? info : error, severity,
                            logger.get_name(), "%s", text.c_str());
}

}  // namespace

rclcpp::Logger CenterLogger() { return Stored(); }

void SetCenterLogger(const rclcpp::Logger& logger) { Stored() = logger; }

void DiagLogInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(rclcpp::detail::LOG_SEVERITY_INFO, format, args);
  va_end(args);
}

void DiagLogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(rclcpp::detail::LOG_SEVERITY_ERROR, format, args);
  va_end(args);
}

}  // namespace diagnostic_center
