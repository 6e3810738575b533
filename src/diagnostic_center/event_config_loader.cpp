#include "diagnostic_center/event_config_loader.h"

#include "diagnostic_center/event_config.h"

namespace diagnostic_center {

void LoadEventConfig(const std::shared_ptr<rclcpp::Node>& node) {
  LoadEventConfigInto(*node, event_config_map);
}

}  // namespace diagnostic_center
