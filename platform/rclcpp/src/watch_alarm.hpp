// A kernel timer that calls back on a thread of its own at a set time.
// Arming and disarming are single system calls that wake no thread, so a
// busy executor thread can ask for help "if I am still busy at T" and pay
// for a thread wake-up only when it really is.
#ifndef RCLCPP_SRC_WATCH_ALARM_HPP_
#define RCLCPP_SRC_WATCH_ALARM_HPP_

#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

namespace rclcpp {
namespace detail {

class WatchAlarm {
 public:
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

  // Starts the alarm thread; on_alarm runs on it each time the alarm goes
  // off. Without a kernel timer every arm_by() calls on_alarm at once.
  explicit WatchAlarm(std::function<void()> on_alarm);
  // Stops and joins the alarm thread; on_alarm is not called afterwards.
  ~WatchAlarm();
  WatchAlarm(const WatchAlarm&) = delete;
  WatchAlarm& operator=(const WatchAlarm&) = delete;

  // Makes the alarm go off no later than at_ns (steady-clock nanoseconds);
  // an alarm already set earlier stays.
  void arm_by(int64_t at_ns) { arm_by(at_ns, at_ns); }
  // The same, except that an alarm already set to go off by
  // already_set_by_ns (later than at_ns) also stays.
  void arm_by(int64_t at_ns, int64_t already_set_by_ns);
  // Cancels a pending alarm.
  void disarm();

 private:
  void run();
  void set_locked(int64_t at_ns);

  int fd_;
  std::function<void()> on_alarm_;
  std::mutex mutex_;
  int64_t armed_at_ = kNever;  // kNever: disarmed
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP_SRC_WATCH_ALARM_HPP_
