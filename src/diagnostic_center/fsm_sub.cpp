/*
 * Keeps the latest FSM status taken from a topic: the subscription callback overwrites it and Get
 * copies it out, both under one mutex.
 */
#include "diagnostic_center/fsm_sub.h"

namespace diagnostic_center {

FsmSub::FsmSub(const std::shared_ptr<rclcpp::Node>& node,
               const std::shared_ptr<rclcpp::CallbackGroup>& group, const std::string& topic)
    : TopicSubBase<TaskCenterFsmStatus>(node, group, topic, 1) {}

void FsmSub::subCallBack(std::shared_ptr<TaskCenterFsmStatus> msg) {
  std::lock_guard<std::mutex> lock(mutex_);
  fsm_status_ = *msg;
}

TaskCenterFsmStatus FsmSub::Get() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returned by value, so no caller reads it after the lock is released.
  return fsm_status_;
}

}  // namespace diagnostic_center
