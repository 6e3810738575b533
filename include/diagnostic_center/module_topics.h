#ifndef DIAGNOSTIC_CENTER_MODULE_TOPICS_H_
#define DIAGNOSTIC_CENTER_MODULE_TOPICS_H_

namespace diagnostic_center {

// The topics the robot's modules publish their diagnostic events on, in
// the order the node subscribes to them: one list for the node, the test
// peer and the bench, so that a topic is added to all of them at once.
inline constexpr const char* kModuleTopics[] = {
    "arm_driver_diag_topic",     "sensor_proxy_diag_topic", "body_driver_diag_topic",
    "chassis_driver_diag_topic", "arm_per_diag_topic",      "arm_manager_diag_topic",
    "arm_pnc_diag_topic",        "chassis_per_diag_topic",  "chassis_pnc_diag_topic",
    "chassis_loc_diag_topic",    "task_center_diag_topic",  "monitor_diag_topic",
};

}  // namespace diagnostic_center

#endif  // DIAGNOSTIC_CENTER_MODULE_TOPICS_H_
