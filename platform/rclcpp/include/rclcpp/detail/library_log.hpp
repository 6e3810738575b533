// Lines the libraries under the process log themselves (gRPC, Cyclone
// DDS), through the same console buffer as the process's own lines.
#ifndef RCLCPP__DETAIL__LIBRARY_LOG_HPP_
#define RCLCPP__DETAIL__LIBRARY_LOG_HPP_

#include <string_view>

namespace rclcpp {
namespace detail {

// Puts one line a library logged into the console buffer as a line of
// `logger` with `severity` (a LOG_SEVERITY_ value): its trailing line ends
// dropped, the rest escaped as record text is, so that the library's text
// (which may quote a peer or the environment) starts no line of its own.
// Whatever the logger's level, since the library chose to log it. Never
// waits for the console. `file` and `function` may be null.
void log_library_line(int severity, const char* logger, const char* file, int line,
                      const char* function, std::string_view message);

// Sends what Cyclone DDS logs (errors, warnings, information) through
// log_library_line as logger "cyclonedds", instead of Cyclone's own writes
// to stderr, which wait for a console that takes nothing. Its trace goes
// the same way when it is configured to the console (Tracing/OutputFile
// stderr or stdout); a trace file stays Cyclone's. Done by the layer before
// it creates a DDS domain; more calls do nothing.
void route_dds_log(bool trace_to_console);

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__LIBRARY_LOG_HPP_
