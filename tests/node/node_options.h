// How the node tests start build/diagnostic_center.
#ifndef TESTS_NODE_NODE_OPTIONS_H_
#define TESTS_NODE_NODE_OPTIONS_H_

#include <chrono>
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

}  // namespace node_test

#endif  // TESTS_NODE_NODE_OPTIONS_H_
