// What an executor runs: timers, subscriptions and services.
#ifndef RCLCPP__DETAIL__EXECUTABLE_HPP_
#define RCLCPP__DETAIL__EXECUTABLE_HPP_

#include <cstdint>
#include <limits>
#include <memory>

namespace rclcpp {
namespace detail {

// One source of callbacks. An executor asks it to claim the work that is
// ready (take the waiting messages, or advance a due timer); the claimed
// work then runs with execute(). Claims may come from several threads.
class Executable {
 public:
  Executable();
  virtual ~Executable() = default;

  // Steady-clock nanoseconds at which this becomes ready by itself
  // (timers); INT64_MAX for sources woken by incoming data.
  virtual int64_t next_deadline_ns() const { return std::numeric_limits<int64_t>::max(); }
  // Cheap test whether claim() may succeed.
  virtual bool maybe_ready(int64_t now_ns) const = 0;
  // Steady-clock nanoseconds since which the ready work has waited (a
  // timer's due time, the arrival of data); the executor runs the
  // longest-waiting first.
  virtual int64_t ready_since_ns() const { return 0; }
  // Claims the work that is ready; false when there is none after all.
  virtual bool claim(int64_t now_ns, std::shared_ptr<void>& work) = 0;
  // Runs the claimed work (the user's callback).
  virtual void execute(std::shared_ptr<void>& work) = 0;

  // Order of creation in the process: work that became ready at the same
  // moment (timers due together) runs in this order.
  const uint64_t creation_sequence;
};

// Wakes spinning executors so they look for work: one thread each for new
// data, all threads for new entities and shutdown.
void notify_executors(bool all_threads = false);
// New subscription data: executors look within a short while, so samples
// arriving close together cost one thread wake-up instead of one each.
// filling: the reader holds enough samples that waiting longer may cost
// some of them.
void notify_executors_of_data(bool filling);

// Output a callback may hold back until it returns (writes batched on a
// writer, buffered log lines): each executor thread runs these hooks after
// every callback and when it stops. A hook runs on that thread and must not
// throw.
using CallbackEndHook = void (*)();
void add_callback_end_hook(CallbackEndHook hook);
// True on a thread while it runs a callback for an executor.
bool in_executor_callback();
// Runs the hooks now (also used where output must not wait, e.g. shutdown).
void run_callback_end_hooks();
// Called by executors around each callback; the end runs the hooks when
// the outermost callback returns.
void begin_executor_callback();
void end_executor_callback();

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__EXECUTABLE_HPP_
