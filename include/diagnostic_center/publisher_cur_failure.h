#ifndef DIAGNOSTIC_CENTER_PUBLISHER_CUR_FAILURE_H_
#define DIAGNOSTIC_CENTER_PUBLISHER_CUR_FAILURE_H_

#include <memory>

#include "quelvar_protocol/msg/current_failure.hpp"
#include "rclcpp/rclcpp.hpp"

namespace diagnostic_center {

// Holder of the "current_failure" publisher (depth 1), created in a
// mutually exclusive group of its own.
class PublisherCurFailure {
 public:
  explicit PublisherCurFailure(const std::shared_ptr<rclcpp::Node>& node);

  std::shared_ptr<rclcpp::Publisher<quelvar_protocol::msg::CurrentFailure>> publisher_;
};

}  // namespace diagnostic_center

#endif  // DIAGNOSTIC_CENTER_PUBLISHER_CUR_FAILURE_H_
