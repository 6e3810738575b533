#ifndef RCLCPP__NODE_OPTIONS_HPP_
#define RCLCPP__NODE_OPTIONS_HPP_

#include "rclcpp/context.hpp"

namespace rclcpp {

// Options of a node. The command line given to init() always applies.
class NodeOptions {
 public:
  NodeOptions() = default;
  Context::SharedPtr context() const;
  NodeOptions& context(const Context::SharedPtr& context) {
    context_ = context;
    return *this;
  }

 private:
  Context::SharedPtr context_;
};

}  // namespace rclcpp

#endif  // RCLCPP__NODE_OPTIONS_HPP_
