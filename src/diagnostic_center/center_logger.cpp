#include "diagnostic_center/center_logger.h"

namespace diagnostic_center {
namespace {

rclcpp::Logger& Stored() {
  static rclcpp::Logger logger = rclcpp::get_logger("diagnostic_center");
  return logger;
}

}  // namespace

rclcpp::Logger CenterLogger() { return Stored(); }

void SetCenterLogger(const rclcpp::Logger& logger) { Stored() = logger; }

}  // namespace diagnostic_center
