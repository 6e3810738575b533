// Wall timers on the steady clock. A timer first fires one period after its
// creation; periods missed while it could not run are skipped, not made up.
#ifndef RCLCPP__TIMER_HPP_
#define RCLCPP__TIMER_HPP_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "rclcpp/detail/executable.hpp"

namespace rclcpp {

class TimerBase : public detail::Executable {
 public:
  using SharedPtr = std::shared_ptr<TimerBase>;

  explicit TimerBase(std::chrono::nanoseconds period);
  ~TimerBase() override = default;

  // A canceled timer is not run until reset().
  void cancel();
  bool is_canceled() const { return canceled_.load(); }
  // Restarts the period from now and un-cancels.
  void reset();
  bool is_ready() const;
  std::chrono::nanoseconds time_until_trigger() const;
  std::chrono::nanoseconds get_period() const { return std::chrono::nanoseconds(period_ns_); }

  int64_t next_deadline_ns() const override;
  bool maybe_ready(int64_t now_ns) const override;
  int64_t ready_since_ns() const override { return next_call_ns_.load(); }
  bool claim(int64_t now_ns, std::shared_ptr<void>& work) override;
  void execute(std::shared_ptr<void>& work) override;

  // Runs the user's callback.
  virtual void execute_callback() = 0;

  // Steady-clock nanoseconds used by timers and executors.
  static int64_t steady_now_ns();

 private:
  const int64_t period_ns_;
  std::atomic<int64_t> next_call_ns_;
  std::atomic_bool canceled_{false};
};

template <class FunctorT>
class WallTimer : public TimerBase {
 public:
  using SharedPtr = std::shared_ptr<WallTimer>;

  WallTimer(std::chrono::nanoseconds period, FunctorT&& callback)
      : TimerBase(period), callback_(std::forward<FunctorT>(callback)) {}

  void execute_callback() override {
    if constexpr (std::is_invocable_v<FunctorT&>) {
      callback_();
    } else {
      callback_(*this);
    }
  }

 private:
  FunctorT callback_;
};

namespace detail {

// Converts a timer period to nanoseconds with rclcpp's checks:
// std::invalid_argument("timer period cannot be negative") and
// std::invalid_argument("timer period must be less than std::chrono::nanoseconds::max()").
template <class Rep, class Period>
std::chrono::nanoseconds safe_cast_to_period_in_ns(std::chrono::duration<Rep, Period> period) {
  if (period < std::chrono::duration<Rep, Period>::zero()) {
    throw std::invalid_argument("timer period cannot be negative");
  }
  // Compare in long double so that an overflowing conversion is caught
  // before it happens; keep one unit of the source type as margin.
  const long double ns =
      static_cast<long double>(period.count()) * Period::num * 1e9L / Period::den;
  const long double unit_ns = static_cast<long double>(Period::num) * 1e9L / Period::den;
  const long double limit = static_cast<long double>(std::numeric_limits<int64_t>::max()) - unit_ns;
  if (ns > limit) {
    throw std::invalid_argument("timer period must be less than std::chrono::nanoseconds::max()");
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(period);
}

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__TIMER_HPP_
