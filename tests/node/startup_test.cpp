// Start-up and stop of the node process: refused parameter sets end with
// status 1 and one line naming the parameter or step; a good start serves
// "diagnostic_srv" and SIGTERM ends it in order with status 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "node_options.h"
#include "robot_peer.h"
#include "temp_dir.h"

namespace {

// An orderly stop takes well under a second; instrumented builds run slower.
#ifdef DC_SANITIZED
constexpr auto kStopLimit = std::chrono::seconds(3);
#else
constexpr auto kStopLimit = std::chrono::seconds(1);
#endif

using node_test::NodeOptions;
using std::chrono::milliseconds;
using test_support::ChildProcess;
using test_support::RobotPeer;
using test_support::RosDomain;
using test_support::TempDir;

constexpr int kDomain = 60;  // the serving test; refused starts open no DDS peer of ours

struct BadStart {
  const char* name;
  std::vector<std::string> args;
  const char* line;  // must appear in the one error line
};

TEST(NodeStartup, RefusedParameterSetsExitWithOneNamedLine) {
  const std::vector<BadStart> rows = {
      {"no event list", {}, "Statically typed parameter 'diag_event_list' must be initialized."},
      {"event list of text", {"-p", "diag_event_list:=abc"}, "parameter 'diag_event_list' has invalid type"},
      {"duplicate id", {"-p", "diag_event_list:=[5,5]"}, "event id 5 is listed twice"},
      {"text for a level", {"-p", "diag_event_list:=[17]", "-p", "17_level:=high"},
       "parameter '17_level' has invalid type"},
      {"text for a period", {"-p", "diag_event_list:=[17]", "-p", "center_handle_space:=fast"},
       "parameter 'center_handle_space' has invalid type"},
      {"negative publication period", {"-p", "diag_event_list:=[17]", "-p", "cur_failure_pub_space:=-1"},
       "\"cur_failure_pub_space\" timer: timer period cannot be negative"},
      {"negative controller period", {"-p", "diag_event_list:=[17]", "-p", "ctrl_handle_space:=-1"},
       "module controllers: timer period cannot be negative"},
      {"period too large", {"-p", "diag_event_list:=[17]", "-p", "robot_status_change_detect_space:=9223372036854775807"},
       "\"robot_status_change_detect_space\" timer: timer period must be less than"},
      {"record directory refused by the file system",
       {"-p", "diag_event_list:=[17]", "-p", "fault_record_dir:=/proc/no/such/dir"},
       "fault recorder:"},
      {"unknown ROS argument", {"--no-such-flag"}, "found unknown ROS arguments"},
  };
  for (const BadStart& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir("dc_node_test_");
    ChildProcess node(NodeOptions(dir, kDomain, row.args));
    const std::optional<int> ended = node.WaitExit(milliseconds(10000));
    ASSERT_TRUE(ended.has_value());
    const int status = *ended;
    const std::string err = node.Stderr();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << err;
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    const std::string prefix = "diagnostic_center: start-up failed: ";
    const size_t at = err.find(prefix);
    ASSERT_NE(at, std::string::npos) << err;
    const std::string line = err.substr(at, err.find('\n', at) - at);
    EXPECT_NE(line.find(row.line), std::string::npos) << line;
    EXPECT_EQ(err.find(prefix, at + 1), std::string::npos) << "reported twice:\n" << err;
  }
}

TEST(NodeStartup, OnlyTheEventListServesAndSignalsStopInOrder) {
  RosDomain ros(kDomain);
  RobotPeer peer("node_test_peer");
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo == SIGTERM ? "SIGTERM" : "SIGINT");
    TempDir dir("dc_node_test_");
    ChildProcess node(NodeOptions(dir, kDomain, {"-p", "diag_event_list:=[17]"}));
    ASSERT_TRUE(peer.WaitForNode(milliseconds(15000))) << node.Stderr();
    auto answer = peer.Call(milliseconds(5000));
    ASSERT_TRUE(answer.has_value()) << node.Stderr();
    EXPECT_EQ(answer->status, 0);
    EXPECT_TRUE(answer->data.empty());

    const auto sent = std::chrono::steady_clock::now();
    node.Signal(signo);
    const std::optional<int> ended = node.WaitExit(milliseconds(5000));
    ASSERT_TRUE(ended.has_value()) << node.Stderr();
    const int status = *ended;
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << node.Stderr();
    EXPECT_EQ(WEXITSTATUS(status), 0) << node.Stderr();
    EXPECT_LT(took, kStopLimit);
  }
}

}  // namespace
