#include "diagnostic_center/event_config.h"

namespace diagnostic_center {

EventConfigMap event_config_map;

std::string EventIdText(uint32_t id) { return std::to_string(id); }

void LoadEventConfig(const std::shared_ptr<rclcpp::Node>& node) {
  LoadEventConfigInto(*node, event_config_map);
}

}  // namespace diagnostic_center
