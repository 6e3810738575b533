// Clocks. ROS time without a simulated-time source is the system time.
#ifndef RCLCPP__CLOCK_HPP_
#define RCLCPP__CLOCK_HPP_

#include <memory>

#include "rclcpp/time.hpp"

namespace rclcpp {

class Clock {
 public:
  using SharedPtr = std::shared_ptr<Clock>;
  explicit Clock(rcl_clock_type_t clock_type = RCL_SYSTEM_TIME) : type_(clock_type) {}

  // ROS and system time read the system clock, steady time the steady clock.
  Time now() const;
  rcl_clock_type_t get_clock_type() const { return type_; }

 private:
  rcl_clock_type_t type_;
};

}  // namespace rclcpp

#endif  // RCLCPP__CLOCK_HPP_
