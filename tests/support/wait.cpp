/*
 * Polls a predicate every 5 ms until a steady-clock deadline, asking once more at the deadline so
 * a late success still counts.
 */
#include "wait.h"

#include <thread>

namespace test_support {

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace test_support
