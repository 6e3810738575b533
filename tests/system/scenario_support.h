#ifndef SYSTEM_TEST_SCENARIO_SUPPORT_H_
#define SYSTEM_TEST_SCENARIO_SUPPORT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cloud/operate_diagnostic.pb.h"

namespace system_test {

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

// Start-up parameters of a test node; periods in the node's units.
struct NodeParams {
  std::vector<EventDef> events;
  std::string upload_addr;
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

// A fresh directory under $TMPDIR (or /tmp); removed with its content by
// RemoveTree.
std::string MakeTempDir(const std::string& prefix);
void RemoveTree(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
std::vector<std::string> ReadLines(const std::string& path);
// Regular files directly inside `dir`.
std::vector<std::string> ListFiles(const std::string& dir);

// One record line as the recorder writes it (UTC: the test runs the node
// with TZ=UTC). Texts are escaped as the recorder escapes them.
std::string ExpectedRecordLine(int64_t stamp_sec, int32_t id, const std::string& description, int32_t status,
                               const std::string& text);
std::string EscapedRecordText(const std::string& text);

// The history record of a failure entering (recover=false) or leaving the
// tree, without recover_time (checked apart: it is the wall clock's).
manage_task_map::DiagEventInfo ExpectedHistory(const EventDef& def, int64_t first_raise_sec, bool recover);
// The item of a current-failure list.
manage_task_map::DiagEventInfo ExpectedCurrent(const EventDef& def, int64_t first_raise_sec);

// Calls pred every few milliseconds until it holds or the time is up.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Seconds of the system clock.
int64_t WallSeconds();

// Decodes the "diagnostic_srv" data into root ids; false when it is not a
// DiagSrvResp.
bool DecodeRoots(const std::string& data, std::vector<int32_t>* roots);

// An environment variable as an integer, or `fallback`.
int64_t EnvInt(const char* name, int64_t fallback);

}  // namespace system_test

#endif  // SYSTEM_TEST_SCENARIO_SUPPORT_H_
