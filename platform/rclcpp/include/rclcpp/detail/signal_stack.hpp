// An alternate signal stack for a thread, so that a crash handler still
// runs when the thread has overflowed its own stack.
#ifndef RCLCPP__DETAIL__SIGNAL_STACK_HPP_
#define RCLCPP__DETAIL__SIGNAL_STACK_HPP_

namespace rclcpp {
namespace detail {

// Gives the calling thread an alternate signal stack, unless it has one
// already (a sanitizer's, or one given before): the stack to hand back to
// remove_alternate_signal_stack, or nullptr when none was added.
void* add_alternate_signal_stack();
// Takes the stack away from the calling thread and frees it; nullptr does
// nothing.
void remove_alternate_signal_stack(void* stack);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, one of the
// layer's own that sleeps in a plain read: the kernel then hands a stop
// signal to a thread that runs its handler at once. (ThreadSanitizer holds
// a signal that lands in such a read until the thread's next intercepted
// call, and the read restarts: the stop would wait for good.)
void block_stop_signals();

// One for the life of a thread the process starts itself: declared first
// in the thread's function.
class AlternateSignalStack {
 public:
  AlternateSignalStack() : stack_(add_alternate_signal_stack()) {}
  ~AlternateSignalStack() { remove_alternate_signal_stack(stack_); }
  AlternateSignalStack(const AlternateSignalStack&) = delete;
  AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

 private:
  void* stack_;
};

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__SIGNAL_STACK_HPP_
