/*
 * Hands a library's log line to log_write with its trailing '\n' and '\r' cut, a null function or
 * file as empty and a negative line as 0. The message goes through a "%s" format, so a '%' in it
 * is never read as a conversion.
 */
#include "rclcpp/detail/library_log.hpp"

#include <string>

#include "dc_text/text_escape.h"
#include "rclcpp/logging.hpp"

namespace rclcpp {
namespace detail {

void log_library_line(int severity, const char* logger, const char* file, int line,
                      const char* function, std::string_view message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.remove_suffix(1);
  }
  const LogLocation location = {function != nullptr ? function : "", file != nullptr ? file : "",
                                static_cast<size_t>(line > 0 ? line : 0)};
  log_write(location, severity, logger, "%s", dc_text::EscapeRecordText(message).c_str());
}

}  // namespace detail
}  // namespace rclcpp
