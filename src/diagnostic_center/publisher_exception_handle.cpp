/*
 * Creates the "exception_handle" publisher, which keeps the last 10 messages for late readers, in
 * a mutually exclusive callback group of its own that the node's executor serves.
 */
#include "diagnostic_center/publisher_exception_handle.h"

namespace diagnostic_center {

PublisherExceptionHandle::PublisherExceptionHandle(const std::shared_ptr<rclcpp::Node>& node) {
  rclcpp::PublisherOptions options;
  options.callback_group =
      node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, true);
  publisher_ = node->create_publisher<quelvar_protocol::msg::ExceptionHandle>(
      "exception_handle", rclcpp::QoS(rclcpp::KeepLast(10)), options);
}

}  // namespace diagnostic_center
