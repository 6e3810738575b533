#include "watch_alarm.hpp"

#include <errno.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "rclcpp/detail/signal_stack.hpp"

namespace rclcpp {
namespace detail {

namespace {

int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// std::chrono::steady_clock is CLOCK_MONOTONIC on Linux, so deadlines carry
// over to the kernel timer unchanged.
WatchAlarm::WatchAlarm(std::function<void()> on_alarm)
    : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)), on_alarm_(std::move(on_alarm)) {
  if (fd_ >= 0) {
    thread_ = std::thread([this] {
      AlternateSignalStack stack;
      block_stop_signals();
      run();
    });
  }
}

WatchAlarm::~WatchAlarm() {
  if (fd_ < 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    set_locked(1);  // long past: goes off at once and ends run()
  }
  thread_.join();
  ::close(fd_);
}

void WatchAlarm::set_locked(int64_t at_ns) {
  itimerspec spec{};
  if (at_ns != kNever) {
    // A zero it_value would disarm; the earliest real time is 1 ns.
    if (at_ns < 1) at_ns = 1;
    spec.it_value.tv_sec = at_ns / 1000000000;
    spec.it_value.tv_nsec = at_ns % 1000000000;
  }
  ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
  armed_at_ = at_ns;
}

void WatchAlarm::arm_by(int64_t at_ns, int64_t already_set_by_ns) {
  if (fd_ < 0) {
    on_alarm_();
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_ || armed_at_ <= std::max(at_ns, already_set_by_ns)) return;
  set_locked(at_ns);
}

void WatchAlarm::disarm() {
  if (fd_ < 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_ || armed_at_ == kNever) return;
  set_locked(kNever);
}

void WatchAlarm::run() {
  for (;;) {
    uint64_t expirations = 0;
    if (::read(fd_, &expirations, sizeof expirations) < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      // Re-armed for later since it went off: that alarm is still pending.
      if (armed_at_ <= steady_now_ns()) armed_at_ = kNever;
    }
    on_alarm_();
  }
}

}  // namespace detail
}  // namespace rclcpp
