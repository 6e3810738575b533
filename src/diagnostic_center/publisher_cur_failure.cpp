/*
 * Creates the "current_failure" publisher, which keeps only the last message, in a mutually
 * exclusive callback group of its own that is added to the node's executor.
 */
#include "diagnostic_center/publisher_cur_failure.h"

namespace diagnostic_center {

PublisherCurFailure::PublisherCurFailure(const std::shared_ptr<rclcpp::Node>& node) {
  rclcpp::PublisherOptions options;
  options.callback_group =
      node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, true);
  publisher_ = node->create_publisher<quelvar_protocol::msg::CurrentFailure>(
      "current_failure", rclcpp::QoS(rclcpp::KeepLast(1)), options);
}

}  // namespace diagnostic_center
