// How the node tests start build/diagnostic_center.
#ifndef TESTS_NODE_NODE_OPTIONS_H_
#define TESTS_NODE_NODE_OPTIONS_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "node_params.h"
#include "temp_dir.h"
#include "wait.h"

#ifndef DC_NODE_BIN
#error "DC_NODE_BIN must name the diagnostic_center executable"
#endif

namespace node_test {

// An orderly stop takes well under a second on an idle machine (50-300 ms
// measured), up to 1.2 s with four times more busy threads than
// processors; the limit leaves room beyond that, and instrumented builds
// run several times slower. A stop that waits for a console, a call or a
// timer of seconds still shows.
#ifdef DC_SANITIZED
constexpr auto kStopLimit = std::chrono::seconds(10);
#else
constexpr auto kStopLimit = std::chrono::seconds(3);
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
// kStopLimit for the rest of the start. The node reads a parameter file from
// a FIFO that the test writes once the node opens it: from then on only
// the refusal is left, so the time counts from there, not from a launch
// that a busy machine may stretch by seconds.
inline void ExpectRefusedInTime(test_support::ChildProcess::Options options) {
  const std::string fifo = options.working_dir + "/params.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
  options.args.insert(options.args.end(), {"--params-file", fifo});
  test_support::ChildProcess node(options);
  // No reader yet: ENXIO.
  int fd = -1;
  ASSERT_TRUE(test_support::WaitFor(
      [&] {
        fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0 || !node.Running();
      },
      std::chrono::seconds(60)))
      << "the parameter file was not opened within 60 s of the start";
  ASSERT_GE(fd, 0) << "ended before reading its parameter file";
  static const char kParams[] = "diagnostic_center:\n  ros__parameters:\n    diag_keep_his: 100\n";
  const bool written = ::write(fd, kParams, sizeof(kParams) - 1) == sizeof(kParams) - 1;
  ::close(fd);
  const auto read = std::chrono::steady_clock::now();
  ASSERT_TRUE(written);
  const std::optional<int> ended = node.WaitExit(std::chrono::milliseconds(30000));
  const auto took = std::chrono::steady_clock::now() - read;
  ASSERT_TRUE(ended.has_value()) << "still running 30 s after reading its parameters";
  ASSERT_TRUE(WIFEXITED(*ended)) << test_support::DescribeWaitStatus(*ended);
  EXPECT_EQ(WEXITSTATUS(*ended), 1);
  EXPECT_LT(took, std::chrono::seconds(1) + kStopLimit)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms after reading its parameters";
}

}  // namespace node_test

#endif  // TESTS_NODE_NODE_OPTIONS_H_
