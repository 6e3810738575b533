/*
 * Runs one controller per module topic. Its DiagEventSub fills the controller's inbox from a
 * subscription in one mutually exclusive callback group. A wall timer in a second group
 * periodically forwards that inbox to the centre's queue through ForwardIntake. Because the groups
 * differ, a multi-threaded executor may run the subscription and the timer at once.
 */
#include "diagnostic_center/diag_mod_ctrl.h"

#include <chrono>

#include "diagnostic_center/event_intake.h"

namespace diagnostic_center {

DiagModCtrl::DiagModCtrl(const std::shared_ptr<rclcpp::Node>& node, const std::string& topic,
                         int depth, EventQueue* center_queue, int64_t period_ms,
                         const EventConfigMap& config, EventBacklog* backlog)
    : center_queue_(center_queue),
      node_(node),
      period_ms_(period_ms),
      config_(config),
      backlog_(backlog) {
  sub_group_ = node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, true);
  timer_group_ = node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, true);
  event_sub_ = std::make_shared<DiagEventSub>(node, sub_group_, topic, depth, &inbox_, backlog);
}

// The node is held weakly; once it is gone, no timer is created.
void DiagModCtrl::StartTimer() {
  auto node = node_.lock();
  if (!node) return;
  timer_ = node->create_wall_timer(
      std::chrono::milliseconds(period_ms_), [this]() { ModEventHandle(); }, timer_group_);
}

void DiagModCtrl::ModEventHandle() { ForwardIntake(inbox_, *center_queue_, config_, backlog_); }

bool DiagModCtrl::TakeOneReceived() {
  // HeldBack is checked first, so a topic held back by the backlog is not taken from at all.
  return !event_sub_->HeldBack() && event_sub_->TakeOneReceived();
}

size_t DiagModCtrl::Depth() const { return event_sub_->Depth(); }

}  // namespace diagnostic_center
