#ifndef DIAGNOSTIC_CENTER_CENTER_LOGGER_H_
#define DIAGNOSTIC_CENTER_CENTER_LOGGER_H_

#include "rclcpp/logger.hpp"
#include "rclcpp/logging.hpp"

namespace diagnostic_center {

// The one logger of the process: every part of the node logs through it.
// Parts that run without the node (the tree, the event handler in unit
// tests) log under the node's default name until the centre is constructed
// and sets its own. It outlives the node, so lines written during the last
// steps of a stop (the recorder's final write) are not lost.
rclcpp::Logger CenterLogger();

// Called once by the centre's constructor, before any other thread runs.
void SetCenterLogger(const rclcpp::Logger& logger);

// printf-style lines at INFO and ERROR on the centre's logger; the compiler
// checks the format against its arguments.
void DiagLogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DiagLogError(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace diagnostic_center

#endif  // DIAGNOSTIC_CENTER_CENTER_LOGGER_H_
