/*
 * Sends gRPC's log lines into the ROS 2 library log under the name "grpc": RouteGrpcLog installs
 * LogGrpcLine, which maps the severity and passes file, line and message on.
 */
#include "diagnostic_center/grpc_log.h"

#include "rclcpp/detail/library_log.hpp"
#include "rclcpp/logging.hpp"

namespace diagnostic_center {

void LogGrpcLine(gpr_log_func_args* args) {
  // Every severity other than debug or info, gRPC's error among them, is logged as an error.
  int severity = rclcpp::detail::LOG_SEVERITY_ERROR;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) {
    severity = rclcpp::detail::LOG_SEVERITY_DEBUG;
  } else if (args->severity == GPR_LOG_SEVERITY_INFO) {
    severity = rclcpp::detail::LOG_SEVERITY_INFO;
  }
  // A null message is logged as an empty line rather than passed on.
  const char* message = args->message != nullptr ? args->message : "";
  rclcpp::detail::log_library_line(severity, "grpc", args->file, args->line, nullptr, message);
}

void RouteGrpcLog() { gpr_set_log_function(LogGrpcLine); }

}  // namespace diagnostic_center
