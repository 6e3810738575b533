#ifndef DIAGNOSTIC_CENTER_EVENT_CONFIG_LOADER_H_
#define DIAGNOSTIC_CENTER_EVENT_CONFIG_LOADER_H_

#include <memory>

#include "rclcpp/node.hpp"

namespace diagnostic_center {

// Fills event_config_map from the node's parameters (start-up step 1).
void LoadEventConfig(const std::shared_ptr<rclcpp::Node>& node);

}  // namespace diagnostic_center

#endif  // DIAGNOSTIC_CENTER_EVENT_CONFIG_LOADER_H_
