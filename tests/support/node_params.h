// The parameter file of a diagnostic_center node started by a test or a
// benchmark.
#ifndef TESTS_SUPPORT_NODE_PARAMS_H_
#define TESTS_SUPPORT_NODE_PARAMS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// One configured event of the test robot.
struct EventDef {
  int32_t id;
  std::string topic;
  int32_t root_cause;
  int64_t window_ms;
  std::string description;
  std::string influence;
  std::string advice;
  int32_t level;
  int32_t model;
  bool fae;
};

// A gRPC target in `dir` that nobody serves. A node of a test, the system
// scenario, the soak or a benchmark that runs no sink of its own uploads
// there: its uploads fail at once and never reach a server on the node's
// default address (127.0.0.1:8899, where scripts/run starts one, and where
// a robot may have the real server).
std::string UnservedUploadAddr(const std::string& dir);

// Start-up parameters of a test node; periods in the node's units.
struct NodeParams {
  std::vector<EventDef> events;
  std::string upload_addr;  // empty: UnservedUploadAddr(record_dir)
  std::string record_dir;
  int64_t ctrl_handle_space_ms = 10;
  int64_t center_handle_space_ms = 10;
  int64_t cur_failure_pub_space_s = 1;
  int64_t upload_cur_failures_space_s = 1;
  int64_t robot_status_change_detect_space_s = 1;
  int64_t fault_record_refresh_space_s = 1;
  int64_t diag_keep_his = 100;
};

// The parameter file text for the node "diagnostic_center".
std::string ParamsYaml(const NodeParams& params);

}  // namespace test_support

#endif  // TESTS_SUPPORT_NODE_PARAMS_H_
