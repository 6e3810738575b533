// A signed span of time in nanoseconds.
#ifndef RCLCPP__DURATION_HPP_
#define RCLCPP__DURATION_HPP_

#include <chrono>
#include <cstdint>

namespace rclcpp {

class Duration {
 public:
  // Seconds are widened to 64 bits before scaling, so (3, 500000000) gives 3500000000. Nanoseconds
  // above a second are simply added, not rejected.
  Duration(int32_t seconds, uint32_t nanoseconds)
      : ns_(static_cast<int64_t>(seconds) * 1000000000LL + nanoseconds) {}
  // Implicit, so a chrono duration such as 250ms converts directly to 250000000 ns.
  template <class Rep, class Period>
  Duration(const std::chrono::duration<Rep, Period>& d)  // NOLINT
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  static Duration from_nanoseconds(int64_t ns) { return Duration(std::chrono::nanoseconds(ns)); }
  // The cast truncates toward zero, so 1.5e-9 s becomes 1 ns and -1.5e-9 s becomes -1 ns.
  static Duration from_seconds(double s) { return from_nanoseconds(static_cast<int64_t>(s * 1e9)); }

  int64_t nanoseconds() const { return ns_; }
  double seconds() const { return static_cast<double>(ns_) * 1e-9; }
  std::chrono::nanoseconds to_chrono() const { return std::chrono::nanoseconds(ns_); }

  bool operator==(const Duration& o) const { return ns_ == o.ns_; }
  bool operator<(const Duration& o) const { return ns_ < o.ns_; }
  bool operator>(const Duration& o) const { return ns_ > o.ns_; }

 private:
  // Signed nanoseconds, so negative spans are allowed.
  int64_t ns_;
};

}  // namespace rclcpp

#endif  // RCLCPP__DURATION_HPP_
