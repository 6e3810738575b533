#ifndef RCLCPP__EXECUTOR_OPTIONS_HPP_
#define RCLCPP__EXECUTOR_OPTIONS_HPP_

#include "rclcpp/context.hpp"

namespace rclcpp {

// Options of an executor: the context whose shutdown ends spinning (the
// global default context when empty).
struct ExecutorOptions {
  Context::SharedPtr context;
};

}  // namespace rclcpp

#endif  // RCLCPP__EXECUTOR_OPTIONS_HPP_
