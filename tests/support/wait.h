// Waiting for a condition with a deadline: the one way tests wait, so no
// test sleeps for a fixed time and hopes.
#ifndef TESTS_SUPPORT_WAIT_H_
#define TESTS_SUPPORT_WAIT_H_

#include <chrono>
#include <functional>

namespace test_support {

// Calls `done` every few milliseconds until it holds or `deadline` has
// passed; true when it held (it is asked once more at the deadline).
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline);

}  // namespace test_support

#endif  // TESTS_SUPPORT_WAIT_H_
