// How the node tests start build/diagnostic_center.
#ifndef TESTS_NODE_NODE_OPTIONS_H_
#define TESTS_NODE_NODE_OPTIONS_H_

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "node_params.h"
#include "temp_dir.h"

#ifndef DC_NODE_BIN
#error "DC_NODE_BIN must name the diagnostic_center executable"
#endif

namespace node_test {

// An orderly stop takes well under a second; instrumented builds run slower.
#ifdef DC_SANITIZED
constexpr auto kStopLimit = std::chrono::seconds(3);
#else
constexpr auto kStopLimit = std::chrono::seconds(1);
#endif

// The node on `domain_id` (discovery on loopback) with `ros_args` after
// "--ros-args", working in `dir`; "fault_record_dir" points into `dir` and
// uploads go to a target in `dir` that nobody serves, unless `ros_args` set
// them. Its stderr is captured.
inline test_support::ChildProcess::Options NodeOptions(const test_support::TempDir& dir,
                                                       int domain_id,
                                                       const std::vector<std::string>& ros_args) {
  test_support::ChildProcess::Options options;
  options.program = DC_NODE_BIN;
  options.args = {
      "--ros-args", "-p", "fault_record_dir:=" + dir.File("rec"), "-p",
      "diag_event_upload_addr:=" + test_support::UnservedUploadAddr(dir.path().string())};
  options.args.insert(options.args.end(), ros_args.begin(), ros_args.end());
  options.env = {{"ROS_DOMAIN_ID", std::to_string(domain_id)}};
  options.unset_env = {"ROS_LOCALHOST_ONLY"};
  options.working_dir = dir.path().string();
  options.out = test_support::Output::Inherited();
  return options;
}

// Starts the node with `options` and expects a refused start: exit status 1
// within the refusal line's second (a console that takes nothing) and
// kStopLimit for the start itself.
inline void ExpectRefusedInTime(const test_support::ChildProcess::Options& options) {
  const auto started = std::chrono::steady_clock::now();
  test_support::ChildProcess node(options);
  const std::optional<int> ended = node.WaitExit(std::chrono::milliseconds(10000));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(ended.has_value()) << "still running 10 s after start";
  ASSERT_TRUE(WIFEXITED(*ended)) << test_support::DescribeWaitStatus(*ended);
  EXPECT_EQ(WEXITSTATUS(*ended), 1);
  EXPECT_LT(took, std::chrono::seconds(1) + kStopLimit)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

}  // namespace node_test

#endif  // TESTS_NODE_NODE_OPTIONS_H_
