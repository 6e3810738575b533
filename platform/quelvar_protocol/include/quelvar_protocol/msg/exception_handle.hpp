// quelvar_protocol/ExceptionHandle (see msg/ExceptionHandle.msg).
#ifndef QUELVAR_PROTOCOL__MSG__EXCEPTION_HANDLE_HPP_
#define QUELVAR_PROTOCOL__MSG__EXCEPTION_HANDLE_HPP_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rclcpp/type_support.hpp"
#include "std_msgs/msg/header.hpp"

namespace quelvar_protocol {
namespace msg {

// A header and one event id, copied field by field to and from the DDS sample; the header's frame
// id is lent to the outgoing sample, not copied.
struct ExceptionHandle {
  using SharedPtr = std::shared_ptr<ExceptionHandle>;
  using ConstSharedPtr = std::shared_ptr<const ExceptionHandle>;
  using WeakPtr = std::weak_ptr<ExceptionHandle>;
  using UniquePtr = std::unique_ptr<ExceptionHandle>;

  std_msgs::msg::Header header;
  int32_t event_id = 0;

  // Equal only when the stamp, the frame id and the event id all match, so two handles for one id
  // at different stamps differ.
  bool operator==(const ExceptionHandle& o) const {
    return header == o.header && event_id == o.event_id;
  }
  bool operator!=(const ExceptionHandle& o) const { return !(*this == o); }
};

const rclcpp::TypeSupport& rclcpp_type_support(const ExceptionHandle*);

}  // namespace msg
}  // namespace quelvar_protocol

#endif  // QUELVAR_PROTOCOL__MSG__EXCEPTION_HANDLE_HPP_
