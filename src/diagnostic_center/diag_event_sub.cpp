#include "diagnostic_center/diag_event_sub.h"

#include "diagnostic_center/center_logger.h"

namespace diagnostic_center {

DiagEventSub::DiagEventSub(const std::shared_ptr<rclcpp::Node>& node,
                           const std::shared_ptr<rclcpp::CallbackGroup>& group,
                           const std::string& topic, int depth, EventQueue* ctrl_inbox)
    : TopicSubBase<DiagnosticEvent>(node, group, topic, depth), ctrl_inbox_(ctrl_inbox) {}

void DiagEventSub::subCallBack(std::shared_ptr<DiagnosticEvent> msg) {
  std::lock_guard<std::mutex> lock(ctrl_inbox_->mutex);
  ctrl_inbox_->events.push_back(*msg);
  RCLCPP_DEBUG(CenterLogger(), "receive event %d", msg->event_id);
}

}  // namespace diagnostic_center
