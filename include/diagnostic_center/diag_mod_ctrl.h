#ifndef DIAGNOSTIC_CENTER_DIAG_MOD_CTRL_H_
#define DIAGNOSTIC_CENTER_DIAG_MOD_CTRL_H_

#include <cstdint>
#include <memory>
#include <string>

#include "diagnostic_center/diag_event_sub.h"
#include "diagnostic_center/event_config.h"
#include "diagnostic_center/event_queue.h"
#include "rclcpp/rclcpp.hpp"

namespace diagnostic_center {

// Controller of one module topic: its subscriber fills the inbox, and its
// timer forwards raises (status 1) and clears with a non-zero id (status 0)
// of configured events into the centre queue (the intake filter of
// event_intake.h); everything else is dropped without a trace.
class DiagModCtrl {
 public:
  // Creates the subscription and timer groups and the subscriber; the timer
  // comes later with StartTimer. Events are tested against `config` (the
  // process-wide table by default), which must outlive the controller and
  // not change. With a backlog (which must outlive the controller), the
  // subscriber counts what it takes there and the timer what it drops.
  DiagModCtrl(const std::shared_ptr<rclcpp::Node>& node, const std::string& topic, int depth,
              EventQueue* center_queue, int64_t period_ms,
              const EventConfigMap& config = event_config_map, EventBacklog* backlog = nullptr);
  DiagModCtrl(const DiagModCtrl&) = delete;
  DiagModCtrl& operator=(const DiagModCtrl&) = delete;

  // Creates the wall timer running ModEventHandle every period_ms.
  void StartTimer();

  // Timer body: drains the inbox and forwards what passes.
  void ModEventHandle();

  // With the executor stopped: moves the oldest event the subscription's
  // reader still holds into the inbox, through the subscriber as when
  // spinning; false when it holds none or the backlog holds it back.
  bool TakeOneReceived();

  // The subscription's history depth.
  size_t Depth() const;

 private:
  std::shared_ptr<rclcpp::CallbackGroup> sub_group_;
  std::shared_ptr<rclcpp::CallbackGroup> timer_group_;
  std::shared_ptr<DiagEventSub> event_sub_;
  std::shared_ptr<rclcpp::TimerBase> timer_;
  EventQueue inbox_;
  EventQueue* center_queue_;
  std::weak_ptr<rclcpp::Node> node_;
  int64_t period_ms_;
  const EventConfigMap& config_;
  EventBacklog* backlog_;
};

}  // namespace diagnostic_center

#endif  // DIAGNOSTIC_CENTER_DIAG_MOD_CTRL_H_
