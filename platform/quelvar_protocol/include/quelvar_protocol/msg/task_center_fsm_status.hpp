// quelvar_protocol/TaskCenterFsmStatus (see msg/TaskCenterFsmStatus.msg).
#ifndef QUELVAR_PROTOCOL__MSG__TASK_CENTER_FSM_STATUS_HPP_
#define QUELVAR_PROTOCOL__MSG__TASK_CENTER_FSM_STATUS_HPP_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rclcpp/type_support.hpp"
#include "std_msgs/msg/header.hpp"

namespace quelvar_protocol {
namespace msg {

// A stamped pair of state-machine values, status and sub-status, each a plain int32 copied
// unchanged both ways between message and DDS sample.
struct TaskCenterFsmStatus {
  using SharedPtr = std::shared_ptr<TaskCenterFsmStatus>;
  using ConstSharedPtr = std::shared_ptr<const TaskCenterFsmStatus>;
  using WeakPtr = std::weak_ptr<TaskCenterFsmStatus>;
  using UniquePtr = std::unique_ptr<TaskCenterFsmStatus>;

  std_msgs::msg::Header header;
  int32_t fsm_status = 0;
  // Defaults to 0 like fsm_status, so a default-built message carries status 0, sub-status 0 and a
  // zero stamp.
  int32_t fsm_sub_status = 0;

  bool operator==(const TaskCenterFsmStatus& o) const {
    return header == o.header && fsm_status == o.fsm_status && fsm_sub_status == o.fsm_sub_status;
  }
  bool operator!=(const TaskCenterFsmStatus& o) const { return !(*this == o); }
};

// Returns one shared type support built on the first call; the pointer only picks this overload
// and is never read.
const rclcpp::TypeSupport& rclcpp_type_support(const TaskCenterFsmStatus*);

}  // namespace msg
}  // namespace quelvar_protocol

#endif  // QUELVAR_PROTOCOL__MSG__TASK_CENTER_FSM_STATUS_HPP_
