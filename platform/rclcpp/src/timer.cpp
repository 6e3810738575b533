/*
 * TimerBase keeps its next deadline as atomic steady-clock nanoseconds, plus a cancel flag.
 * Executors poll with is_ready, maybe_ready or next_deadline_ns, then call claim, which advances
 * the deadline with compare-and-swap so that only one caller wins each expiry, and the winner
 * calls execute to run the callback. cancel sets the flag, and reset clears it and starts a fresh
 * period from now.
 */
#include "rclcpp/timer.hpp"

#include <chrono>
#include <limits>

namespace rclcpp {

namespace {

// Clamps only upward overflow, e.g. a = max - 5 and b = 10 give max; a negative b is added
// unchecked.
int64_t saturating_add(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b)
    return std::numeric_limits<int64_t>::max();
  return a + b;
}

}  // namespace

int64_t TimerBase::steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TimerBase::TimerBase(std::chrono::nanoseconds period)
    : period_ns_(period.count()), next_call_ns_(saturating_add(steady_now_ns(), period.count())) {}

void TimerBase::cancel() { canceled_.store(true); }

void TimerBase::reset() {
  // The deadline is stored before the flag is cleared, so the timer is never seen uncanceled while
  // holding its old deadline.
  next_call_ns_.store(saturating_add(steady_now_ns(), period_ns_));
  canceled_.store(false);
  detail::notify_executors(true);
}

bool TimerBase::is_ready() const { return maybe_ready(steady_now_ns()); }

std::chrono::nanoseconds TimerBase::time_until_trigger() const {
  return std::chrono::nanoseconds(next_call_ns_.load() - steady_now_ns());
}

int64_t TimerBase::next_deadline_ns() const {
  // A canceled timer reports the largest value, so it sorts after every real deadline.
  return canceled_.load() ? std::numeric_limits<int64_t>::max() : next_call_ns_.load();
}

bool TimerBase::maybe_ready(int64_t now_ns) const {
  return !canceled_.load() && now_ns >= next_call_ns_.load();
}

// On a failed compare_exchange_weak, next is reloaded; if another caller has already advanced it,
// now_ns < next and this call returns false.
bool TimerBase::claim(int64_t now_ns, std::shared_ptr<void>&) {
  int64_t next = next_call_ns_.load();
  for (;;) {
    if (canceled_.load() || now_ns < next) return false;
    // Advance by whole periods from the planned time, not from now, so the
    // rhythm does not drift; periods already missed are skipped.
    int64_t after = saturating_add(next, period_ns_);
    if (after <= now_ns) {
      if (period_ns_ == 0) {
        // A zero period moves the deadline only to now, so the timer counts as ready again at each
        // later check.
        after = now_ns;
      } else {
        // Example: period 100, next 1000, now 1350: after 1100, behind 250, 250 / 100 + 1 = 3, so
        // the new deadline is 1400.
        int64_t behind = now_ns - after;
        after = saturating_add(after, (behind / period_ns_ + 1) * period_ns_);
      }
    }
    if (next_call_ns_.compare_exchange_weak(next, after)) return true;
  }
}

// The shared_ptr argument is not used here.
void TimerBase::execute(std::shared_ptr<void>&) { execute_callback(); }

}  // namespace rclcpp
