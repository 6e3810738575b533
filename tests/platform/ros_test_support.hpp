// Shared helpers of the platform tests: a ROS context on a given domain,
// and waiting for a condition with a deadline.
#ifndef TESTS_PLATFORM_ROS_TEST_SUPPORT_HPP_
#define TESTS_PLATFORM_ROS_TEST_SUPPORT_HPP_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "rclcpp/rclcpp.hpp"

namespace platform_test {

// Initialises the global context on its own loopback domain; shuts it down
// at the end so the next test in the same process starts afresh.
class RosTest : public ::testing::Test {
 protected:
  void init_on_domain(int domain_id) {
    ::setenv("ROS_DOMAIN_ID", std::to_string(domain_id).c_str(), 1);
    ::setenv("ROS_LOCALHOST_ONLY", "1", 1);
    const char* argv[] = {"test"};
    rclcpp::init(1, argv);
  }
  void TearDown() override { rclcpp::shutdown(); }
};

template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Spins an executor on a thread of its own until destroyed.
class Spinner {
 public:
  explicit Spinner(rclcpp::Executor& e) : executor_(e), thread_([this] { executor_.spin(); }) {}
  ~Spinner() {
    executor_.cancel();
    thread_.join();
  }

 private:
  rclcpp::Executor& executor_;
  std::thread thread_;
};

}  // namespace platform_test

#endif  // TESTS_PLATFORM_ROS_TEST_SUPPORT_HPP_
