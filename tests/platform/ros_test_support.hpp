// Shared helpers of the platform tests: a ROS context on a given domain and
// a spinning thread. They wait with the test tree's WaitFor (wait.h).
#ifndef TESTS_PLATFORM_ROS_TEST_SUPPORT_HPP_
#define TESTS_PLATFORM_ROS_TEST_SUPPORT_HPP_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>

#include "rclcpp/rclcpp.hpp"
#include "wait.h"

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
