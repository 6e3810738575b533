#include "diagnostic_center/diag_event_sub.h"

#include <utility>

#include "diagnostic_center/center_logger.h"

namespace diagnostic_center {

DiagEventSub::DiagEventSub(const std::shared_ptr<rclcpp::Node>& node,
                           const std::shared_ptr<rclcpp::CallbackGroup>& group,
                           const std::string& topic, int depth, EventQueue* ctrl_inbox,
                           EventBacklog* backlog)
    : TopicSubBase<DiagnosticEvent>(node, group, topic, depth),
      ctrl_inbox_(ctrl_inbox),
      backlog_(backlog) {
  if (!backlog_) return;
  // The backlog pauses and resumes only while events flow, when the
  // subscription exists.
  rclcpp::SubscriptionBase* sub = subscription_.get();
  source_ = backlog_->AddSource(
      subscription_->get_topic_name(), [sub] { sub->pause_taking(); },
      [sub] { sub->resume_taking(); });
}

void DiagEventSub::subCallBack(std::shared_ptr<DiagnosticEvent> msg) {
  std::lock_guard<std::mutex> lock(ctrl_inbox_->mutex);
  if (backlog_) backlog_->Taken(source_, *msg);
  RCLCPP_DEBUG(CenterLogger(), "receive event %d", msg->event_id);
  // Moved, not copied: the message is this callback's alone, and a text
  // may be large.
  ctrl_inbox_->events.push_back(std::move(*msg));
}

}  // namespace diagnostic_center
