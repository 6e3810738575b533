// What an executor runs: timers, subscriptions and services.
#ifndef RCLCPP__DETAIL__EXECUTABLE_HPP_
#define RCLCPP__DETAIL__EXECUTABLE_HPP_

#include <cstdint>
#include <limits>
#include <memory>

namespace rclcpp {
namespace detail {

// One source of callbacks. An executor asks it, under the executor's lock,
// to claim one piece of work (take one message, or advance a due timer);
// the claimed work then runs outside the lock with execute().
class Executable {
 public:
  virtual ~Executable() = default;

  // True for timers: they are preferred over other work of equal age.
  virtual bool is_timer() const { return false; }
  // Steady-clock nanoseconds at which this becomes ready by itself
  // (timers); INT64_MAX for sources woken by incoming data.
  virtual int64_t next_deadline_ns() const { return std::numeric_limits<int64_t>::max(); }
  // Cheap test whether claim() may succeed.
  virtual bool maybe_ready(int64_t now_ns) const = 0;
  // Claims one piece of work; false when there is none after all.
  virtual bool claim(int64_t now_ns, std::shared_ptr<void>& work) = 0;
  // Runs the claimed work (the user's callback).
  virtual void execute(std::shared_ptr<void>& work) = 0;

  // Executor bookkeeping: when this last ran, so the longest-waiting ready
  // source goes first and nothing starves. Guarded by the executor's lock.
  uint64_t last_run_ticket = 0;
};

// Wakes spinning executors so they look for work: one thread each for new
// data, all threads for new entities and shutdown.
void notify_executors(bool all_threads = false);

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__EXECUTABLE_HPP_
