#ifndef DIAGNOSTIC_CENTER_CENTER_LOGGER_H_
#define DIAGNOSTIC_CENTER_CENTER_LOGGER_H_

#include "rclcpp/rclcpp.hpp"

namespace diagnostic_center {

// The logger of the centre node. Parts that run without the node (the tree,
// the event handler in unit tests) log under the node's default name until
// the centre is constructed and sets its own.
rclcpp::Logger CenterLogger();

// Called once by the centre's constructor, before any other thread runs.
void SetCenterLogger(const rclcpp::Logger& logger);

}  // namespace diagnostic_center

#endif  // DIAGNOSTIC_CENTER_CENTER_LOGGER_H_
