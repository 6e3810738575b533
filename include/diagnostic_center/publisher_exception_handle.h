#ifndef DIAGNOSTIC_CENTER_PUBLISHER_EXCEPTION_HANDLE_H_
#define DIAGNOSTIC_CENTER_PUBLISHER_EXCEPTION_HANDLE_H_

#include <memory>

#include "quelvar_protocol/msg/exception_handle.hpp"
#include "rclcpp/rclcpp.hpp"

namespace diagnostic_center {

// Holder of the "exception_handle" publisher (depth 10), created in a
// mutually exclusive group of its own.
class PublisherExceptionHandle {
 public:
  explicit PublisherExceptionHandle(const std::shared_ptr<rclcpp::Node>& node);

  std::shared_ptr<rclcpp::Publisher<quelvar_protocol::msg::ExceptionHandle>> publisher_;
};

}  // namespace diagnostic_center

#endif  // DIAGNOSTIC_CENTER_PUBLISHER_EXCEPTION_HANDLE_H_
