/*
 * Time holds a signed nanosecond count with its clock type and converts to and from the message
 * form of seconds and nanoseconds. Clock::now reads the steady clock for steady clocks and the
 * system clock for every other type.
 */
#include "rclcpp/time.hpp"

#include <chrono>
#include <stdexcept>

#include "rclcpp/clock.hpp"

namespace rclcpp {

Time::Time(int32_t seconds, uint32_t nanoseconds, rcl_clock_type_t clock_type)
    : ns_(static_cast<int64_t>(seconds) * 1000000000LL + nanoseconds), clock_type_(clock_type) {
  if (seconds < 0) {
    throw std::runtime_error("cannot store a negative time point in rclcpp::Time");
  }
}

Time::Time(int64_t nanoseconds, rcl_clock_type_t clock_type)
    : ns_(nanoseconds), clock_type_(clock_type) {}

Time::Time(const builtin_interfaces::msg::Time& t, rcl_clock_type_t clock_type)
    : Time(t.sec, t.nanosec, clock_type) {}

Time::operator builtin_interfaces::msg::Time() const {
  builtin_interfaces::msg::Time t;
  // Floor division so that the nanoseconds part is always in [0, 1e9).
  int64_t sec = ns_ / 1000000000LL;
  // Example: ns_ = -1 gives sec 0 and rem -1, corrected to sec -1 and rem 999999999.
  int64_t rem = ns_ % 1000000000LL;
  if (rem < 0) {
    rem += 1000000000LL;
    sec -= 1;
  }
  // Narrowed to 32 bits; totals beyond that range do not fit the message.
  t.sec = static_cast<int32_t>(sec);
  t.nanosec = static_cast<uint32_t>(rem);
  return t;
}

Time Clock::now() const {
  // Only the steady type uses the steady clock; every other type falls through to the system
  // clock.
  if (type_ == RCL_STEADY_TIME) {
    auto d = std::chrono::steady_clock::now().time_since_epoch();
    return Time(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(), type_);
  }
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return Time(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(), type_);
}

}  // namespace rclcpp
