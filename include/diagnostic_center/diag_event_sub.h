#ifndef DIAGNOSTIC_CENTER_DIAG_EVENT_SUB_H_
#define DIAGNOSTIC_CENTER_DIAG_EVENT_SUB_H_

#include <memory>
#include <string>

#include "diagnostic_center/event_backlog.h"
#include "diagnostic_center/event_queue.h"
#include "diagnostic_center/topic_subscriber.h"

namespace diagnostic_center {

// Subscriber of one module topic: copies every received event, unfiltered,
// into its controller's inbox. The controller owns both, so the inbox
// outlives the subscriber. With a backlog, each event is counted in it,
// and the subscription stops taking while the backlog is past its bound.
class DiagEventSub : public TopicSubBase<DiagnosticEvent> {
 public:
  DiagEventSub(const std::shared_ptr<rclcpp::Node>& node,
               const std::shared_ptr<rclcpp::CallbackGroup>& group, const std::string& topic,
               int depth, EventQueue* ctrl_inbox, EventBacklog* backlog = nullptr);

  void subCallBack(std::shared_ptr<DiagnosticEvent> msg) override;

  // Whether the backlog holds this subscription back.
  bool HeldBack() const { return backlog_ && backlog_->HeldBack(source_); }

 private:
  EventQueue* ctrl_inbox_;
  EventBacklog* backlog_;
  EventBacklog::SourceId source_ = 0;
};

}  // namespace diagnostic_center

#endif  // DIAGNOSTIC_CENTER_DIAG_EVENT_SUB_H_
