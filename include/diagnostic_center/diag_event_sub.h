#ifndef DIAGNOSTIC_CENTER_DIAG_EVENT_SUB_H_
#define DIAGNOSTIC_CENTER_DIAG_EVENT_SUB_H_

#include <memory>
#include <string>

#include "diagnostic_center/event_queue.h"
#include "diagnostic_center/topic_subscriber.h"

namespace diagnostic_center {

// Subscriber of one module topic: copies every received event, unfiltered,
// into its controller's inbox. The controller owns both, so the inbox
// outlives the subscriber.
class DiagEventSub : public TopicSubBase<DiagnosticEvent> {
 public:
  DiagEventSub(const std::shared_ptr<rclcpp::Node>& node,
               const std::shared_ptr<rclcpp::CallbackGroup>& group, const std::string& topic,
               int depth, EventQueue* ctrl_inbox);

  void subCallBack(std::shared_ptr<DiagnosticEvent> msg) override;

 private:
  EventQueue* ctrl_inbox_;
};

}  // namespace diagnostic_center

#endif  // DIAGNOSTIC_CENTER_DIAG_EVENT_SUB_H_
