// A point in time of a given clock type, in nanoseconds.
#ifndef RCLCPP__TIME_HPP_
#define RCLCPP__TIME_HPP_

#include <cstdint>

#include "builtin_interfaces/msg/time.hpp"
#include "rclcpp/duration.hpp"

// Declared at global scope with rcl's names; RCL_CLOCK_UNINITIALIZED is 0 and the others follow in
// order.
enum rcl_clock_type_t {
  RCL_CLOCK_UNINITIALIZED = 0,
  RCL_ROS_TIME,
  RCL_SYSTEM_TIME,
  RCL_STEADY_TIME
};

namespace rclcpp {

class Time {
 public:
  Time(int32_t seconds, uint32_t nanoseconds, rcl_clock_type_t clock_type = RCL_SYSTEM_TIME);
  // Time() is zero nanoseconds on the system clock.
  explicit Time(int64_t nanoseconds = 0, rcl_clock_type_t clock_type = RCL_SYSTEM_TIME);
  // Unlike the other constructors, this one defaults to the ROS clock.
  Time(const builtin_interfaces::msg::Time& t, rcl_clock_type_t clock_type = RCL_ROS_TIME);

  // Split into whole seconds and nanoseconds, the way ROS messages carry it.
  operator builtin_interfaces::msg::Time() const;  // NOLINT

  int64_t nanoseconds() const { return ns_; }
  // 1500000000 ns gives 1.5.
  double seconds() const { return static_cast<double>(ns_) * 1e-9; }
  rcl_clock_type_t get_clock_type() const { return clock_type_; }

  // Comparisons look only at ns_, so two times on different clocks with equal counts compare
  // equal.
  bool operator==(const Time& o) const { return ns_ == o.ns_; }
  bool operator!=(const Time& o) const { return ns_ != o.ns_; }
  bool operator<(const Time& o) const { return ns_ < o.ns_; }
  bool operator<=(const Time& o) const { return ns_ <= o.ns_; }
  bool operator>(const Time& o) const { return ns_ > o.ns_; }
  bool operator>=(const Time& o) const { return ns_ >= o.ns_; }
  // Clock types are not checked; the result is simply the nanosecond difference.
  Duration operator-(const Time& o) const { return Duration::from_nanoseconds(ns_ - o.ns_); }
  // The result keeps this time's clock type.
  Time operator+(const Duration& d) const { return Time(ns_ + d.nanoseconds(), clock_type_); }
  Time operator-(const Duration& d) const { return Time(ns_ - d.nanoseconds(), clock_type_); }

 private:
  int64_t ns_;
  rcl_clock_type_t clock_type_;
};

}  // namespace rclcpp

#endif  // RCLCPP__TIME_HPP_
