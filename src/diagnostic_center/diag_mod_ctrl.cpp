#include "diagnostic_center/diag_mod_ctrl.h"

#include <chrono>
#include <vector>

namespace diagnostic_center {

DiagModCtrl::DiagModCtrl(const std::shared_ptr<rclcpp::Node>& node, const std::string& topic,
                         int depth, EventQueue* center_queue, int64_t period_ms)
    : center_queue_(center_queue), node_(node), topic_(topic), period_ms_(period_ms) {
  sub_group_ = node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, true);
  timer_group_ = node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, true);
  event_sub_ = std::make_shared<DiagEventSub>(node, sub_group_, topic, depth, &inbox_);
}

void DiagModCtrl::StartTimer() {
  auto node = node_.lock();
  if (!node) return;
  timer_ = node->create_wall_timer(std::chrono::milliseconds(period_ms_),
                                   [this]() { ModEventHandle(); }, timer_group_);
}

void DiagModCtrl::ModEventHandle() { Forward(inbox_, *center_queue_, event_config_map); }

bool DiagModCtrl::Passes(const DiagnosticEvent& event, const EventConfigMap& config) {
  const bool status_ok = event.status == 1 || (event.status == 0 && event.event_id != 0);
  return status_ok && config.find(ConfigKey(event.event_id)) != config.end();
}

void DiagModCtrl::Forward(EventQueue& inbox, EventQueue& center, const EventConfigMap& config) {
  std::vector<DiagnosticEvent> taken;
  {
    std::lock_guard<std::mutex> lock(inbox.mutex);
    taken.assign(inbox.events.begin(), inbox.events.end());
    inbox.events.clear();
  }
  for (const DiagnosticEvent& event : taken) {
    if (!Passes(event, config)) continue;
    std::lock_guard<std::mutex> lock(center.mutex);
    center.events.push_back(event);
  }
}

}  // namespace diagnostic_center
