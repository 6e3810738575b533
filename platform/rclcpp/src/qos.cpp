/*
 * Builds a keep-last history setting and warns at most once per process about a depth of 0.
 */
#include "rclcpp/qos.hpp"

#include <atomic>

#include "rclcpp/logging.hpp"

namespace rclcpp {

KeepLast::KeepLast(size_t depth, bool print_depth_warning)
    : QoSInitialization(RMW_QOS_POLICY_HISTORY_KEEP_LAST, depth) {
  // exchange sets the flag and returns its old value, so across threads only the first zero-depth
  // call logs.
  static std::atomic_bool warned{false};
  if (depth == 0 && print_depth_warning && !warned.exchange(true)) {
    RCLCPP_WARN(
        rclcpp::get_logger("rclcpp"),
        "KEEP_LAST with a depth of 0 stores nothing; the middleware default depth is used instead");
  }
}

}  // namespace rclcpp
