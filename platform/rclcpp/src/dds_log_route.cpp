#include <dds/dds.h>

#include <mutex>
#include <string_view>

#include "rclcpp/detail/library_log.hpp"
#include "rclcpp/logging.hpp"

namespace rclcpp {
namespace detail {

namespace {

int severity_of(uint32_t priority) {
  if ((priority & DDS_LC_FATAL) != 0) return LOG_SEVERITY_FATAL;
  if ((priority & DDS_LC_ERROR) != 0) return LOG_SEVERITY_ERROR;
  if ((priority & DDS_LC_WARNING) != 0) return LOG_SEVERITY_WARN;
  if ((priority & DDS_LC_INFO) != 0) return LOG_SEVERITY_INFO;
  return LOG_SEVERITY_DEBUG;  // the trace categories
}

// One call per line: Cyclone gathers a message up to its line end first.
extern "C" void dds_line_to_console(void*, const dds_log_data_t* data) {
  log_library_line(severity_of(data->priority), "cyclonedds", data->file,
                   static_cast<int>(data->line), data->function,
                   std::string_view(data->message, data->size));
}

}  // namespace

void route_dds_log(bool trace_to_console) {
  static std::once_flag log_once;
  std::call_once(log_once, [] { dds_set_log_sink(dds_line_to_console, nullptr); });
  if (trace_to_console) {
    // The same sink with the same argument: Cyclone then gives a line that
    // is both logged and traced to it once.
    static std::once_flag trace_once;
    std::call_once(trace_once, [] { dds_set_trace_sink(dds_line_to_console, nullptr); });
  }
}

}  // namespace detail
}  // namespace rclcpp
