#ifndef DIAGNOSTIC_CENTER_FSM_SUB_H_
#define DIAGNOSTIC_CENTER_FSM_SUB_H_

#include <memory>
#include <mutex>
#include <string>

#include "diagnostic_center/topic_subscriber.h"
#include "quelvar_protocol/msg/task_center_fsm_status.hpp"

namespace diagnostic_center {

using TaskCenterFsmStatus = quelvar_protocol::msg::TaskCenterFsmStatus;

// Keeps the last "fsm_status" message (depth 1); before the first one it
// holds status 0 and sub-status 0.
class FsmSub : public TopicSubBase<TaskCenterFsmStatus> {
 public:
  FsmSub(const std::shared_ptr<rclcpp::Node>& node,
         const std::shared_ptr<rclcpp::CallbackGroup>& group, const std::string& topic);

  void subCallBack(std::shared_ptr<TaskCenterFsmStatus> msg) override;

  // A copy of the last message, taken under the lock.
  TaskCenterFsmStatus Get();

 private:
  std::mutex mutex_;
  TaskCenterFsmStatus fsm_status_;
};

}  // namespace diagnostic_center

#endif  // DIAGNOSTIC_CENTER_FSM_SUB_H_
