// Start-up and stop of the node process: refused parameter sets end with
// status 1 and one line naming the parameter or step; a good start serves
// "diagnostic_srv", and SIGTERM, SIGINT or SIGHUP end it in order with
// status 0, handling what it had taken.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "diagnostic_center/fault_recorder.h"
#include "node_options.h"
#include "node_params.h"
#include "robot_peer.h"
#include "temp_dir.h"
#include "wait.h"

namespace {

using node_test::kStopLimit;
using node_test::NodeOptions;
using std::chrono::milliseconds;
using test_support::ChildProcess;
using test_support::RobotPeer;
using test_support::RosDomain;
using test_support::TempDir;

constexpr int kDomain = 60;  // the serving test; refused starts open no DDS peer of ours

// Runs a start that must be refused: the node ends by itself, with status
// 1. Its stderr; nothing, after a failure, when it did not end that way.
std::optional<std::string> RefusedStartStderr(const ChildProcess::Options& options) {
  ChildProcess node(options);
  const std::optional<int> ended = node.WaitExit(milliseconds(30000));
  const std::string err = node.Stderr();
  if (!ended.has_value()) {
    ADD_FAILURE() << "still running\n" << err;
    return std::nullopt;
  }
  if (!WIFEXITED(*ended)) {
    ADD_FAILURE() << "ended by signal " << WTERMSIG(*ended) << "\n" << err;
    return std::nullopt;
  }
  EXPECT_EQ(WEXITSTATUS(*ended), 1) << err;
  return err;
}

// The same for the node's usual test options with `args`.
std::optional<std::string> RefusedStartStderr(const std::vector<std::string>& args) {
  TempDir dir("dc_node_test_");
  return RefusedStartStderr(NodeOptions(dir, kDomain, args));
}

struct BadStart {
  const char* name;
  std::vector<std::string> args;
  std::string line;  // must appear in the one error line
};

TEST(NodeStartup, RefusedParameterSetsExitWithOneNamedLine) {
  TempDir files("dc_node_test_");
  const std::string long_key_file = files.File("long_key.yaml");
  // An explicit key: YAML leaves a plain one at 1024 characters.
  test_support::WriteFile(
      long_key_file,
      "? " + std::string(200000, 'a') + "\n:\n  ros__parameters:\n    diag_event_list: [17]\n");
  std::string every_level;
  while (every_level.size() < 100000) every_level += "/**";
  const std::vector<BadStart> rows = {
      {"no event list", {}, "Statically typed parameter 'diag_event_list' must be initialized."},
      {"event list of text",
       {"-p", "diag_event_list:=abc"},
       "parameter 'diag_event_list' has invalid type"},
      {"duplicate id", {"-p", "diag_event_list:=[5,5]"}, "event id 5 is listed twice"},
      {"text for a level",
       {"-p", "diag_event_list:=[17]", "-p", "17_level:=high"},
       "parameter '17_level' has invalid type"},
      {"text for a period",
       {"-p", "diag_event_list:=[17]", "-p", "center_handle_space:=fast"},
       "parameter 'center_handle_space' has invalid type"},
      {"negative publication period",
       {"-p", "diag_event_list:=[17]", "-p", "cur_failure_pub_space:=-1"},
       "\"cur_failure_pub_space\" timer: timer period cannot be negative"},
      {"negative controller period",
       {"-p", "diag_event_list:=[17]", "-p", "ctrl_handle_space:=-1"},
       "module controllers: timer period cannot be negative"},
      {"period too large",
       {"-p", "diag_event_list:=[17]", "-p",
        "robot_status_change_detect_space:=9223372036854775807"},
       "\"robot_status_change_detect_space\" timer: timer period must be less than"},
      {"record directory refused by the file system",
       {"-p", "diag_event_list:=[17]", "-p", "fault_record_dir:=/proc/no/such/dir"},
       "fault recorder:"},
      {"upload port out of range",
       {"-p", "diag_event_list:=[17]", "-p", "diag_event_upload_addr:=127.0.0.1:99999"},
       "upload client: parameter 'diag_event_upload_addr' is '127.0.0.1:99999': port '99999' is "
       "not a number from 1 to 65535"},
      {"upload address of 100,000 characters",
       {"-p", "diag_event_list:=[17]", "-p",
        "diag_event_upload_addr:=127.0.0.1:" + std::string(99990, '9')},
       "upload client: parameter 'diag_event_upload_addr' is '127.0.0.1:" + std::string(54, '9') +
           "... (100000 characters)': port '" + std::string(64, '9') +
           "... (99990 characters)' is not a number from 1 to 65535, http or https"},
      {"upload address with a line break",
       {"-p", "diag_event_list:=[17]", "-p", "diag_event_upload_addr:=\"127.0.0.1:88\\n99\""},
       "upload client: parameter 'diag_event_upload_addr' is '127.0.0.1:88\\n99': port "
       "'88\\n99' is read by gRPC as 88"},
      {"upload address without port",
       {"-p", "diag_event_list:=[17]", "-p", "diag_event_upload_addr:=127.0.0.1"},
       "upload client: parameter 'diag_event_upload_addr' is '127.0.0.1': no port given"},
      {"unknown ROS argument", {"--no-such-flag"}, "found unknown ROS arguments"},
      {"long node pattern naming another node",
       {"-p", std::string(100000, 'a') + ":diag_event_list:=[17]"},
       "Statically typed parameter 'diag_event_list' must be initialized."},
      {"long node pattern naming the node",
       {"-p", "diag_event_list:=[17]", "-p", every_level + "/diagnostic_center:17_level:=high"},
       "parameter '17_level' has invalid type"},
      {"parameter file with a long node key",
       {"--params-file", long_key_file},
       "Statically typed parameter 'diag_event_list' must be initialized."},
      {"enclave over 255 characters",
       {"--enclave", "/" + std::string(65600, 'e')},
       "enclave name longer than 255 characters"},
      {"namespace over 245 characters",
       {"-p", "diag_event_list:=[17]", "-r", "__ns:=/" + std::string(65499, 'n')},
       "start-up failed: invalid namespace '/" + std::string(63, 'n') +
           "... (65500 characters)': longer than 245 characters"},
      {"node name over 255 characters",
       {"-p", "diag_event_list:=[17]", "-r", "__node:=" + std::string(256, 'd')},
       "start-up failed: invalid node name '" + std::string(64, 'd') +
           "... (256 characters)': longer than 255 characters"},
      // "/<229>/exception_handle" is 247 characters, the module topics more.
      {"topic names over 247 characters",
       {"-p", "diag_event_list:=[17]", "-r", "__ns:=/" + std::string(229, 'n')},
       "start-up failed: module controllers: invalid topic name 'arm_driver_diag_topic': fully "
       "qualified name longer than 247 characters"},
      {"negative record period",
       {"-p", "diag_event_list:=[17]", "-p", "fault_record_refresh_space:=-1"},
       "\"fault_record_refresh_space\" timer: timer period cannot be negative"},
  };
  for (const BadStart& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<std::string> stderr_text = RefusedStartStderr(row.args);
    if (!stderr_text) continue;
    const std::string& err = *stderr_text;
    const std::string prefix = "diagnostic_center: start-up failed: ";
    const size_t at = err.find(prefix);
    ASSERT_NE(at, std::string::npos) << err;
    const std::string line = err.substr(at, err.find('\n', at) - at);
    EXPECT_NE(line.find(row.line), std::string::npos) << line;
    EXPECT_EQ(err.find(prefix, at + 1), std::string::npos) << "reported twice:\n" << err;
  }
}

// A test node never uploads to the node's default address, where
// scripts/run starts a sink and a robot may have the real server: the
// support code names a target in the test's own folder that nobody serves,
// on the command line and in the parameter files it writes.
TEST(NodeTestSupport, TestNodesUploadWhereNobodyServes) {
  TempDir dir("dc_node_test_");
  const std::string unserved = test_support::UnservedUploadAddr(dir.path().string());
  EXPECT_EQ(unserved.rfind("unix:" + dir.path().string() + "/", 0), 0u) << unserved;
  std::vector<std::string> addrs;
  for (const std::string& arg : NodeOptions(dir, kDomain, {}).args) {
    const std::string key = "diag_event_upload_addr:=";
    if (arg.rfind(key, 0) == 0) addrs.push_back(arg.substr(key.size()));
  }
  EXPECT_EQ(addrs, std::vector<std::string>{unserved});
  test_support::NodeParams params;
  params.record_dir = dir.File("rec");
  EXPECT_NE(test_support::ParamsYaml(params).find(
                "    diag_event_upload_addr: \"" +
                test_support::UnservedUploadAddr(params.record_dir) + "\"\n"),
            std::string::npos);
}

// Control characters and backslashes a refused start echoes from its
// input are escaped as in record lines: the report stays one line.
TEST(NodeStartup, EchoedInputIsEscapedIntoOneLine) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* shown;  // must appear in the one line
  };
  const std::vector<Row> rows = {
      {"newline in the enclave", {"--enclave", "/a\nb"}, {}, "'--enclave /a\\nb'"},
      {"carriage return in a parameter name",
       {"-p", "a\rb:=1"},
       {},
       "invalid parameter name 'a\\rb'"},
      {"tab and ESC in a parameter name",
       {"-p", "a\tb\x1b[2J:=1"},
       {},
       "invalid parameter name 'a\\x09b\\x1B[2J'"},
      {"backslash and newline in a parameter file path",
       {"--params-file", "/no/such\\dir\n.yaml"},
       {},
       "parameter file '/no/such\\\\dir\\n.yaml': cannot open"},
      {"newline in ROS_DOMAIN_ID, read when the node is made",
       {"-p", "diag_event_list:=[17]"},
       {{"ROS_DOMAIN_ID", "7\n8"}},
       "ROS_DOMAIN_ID '7\\n8' is not a domain id"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir("dc_node_test_");
    ChildProcess::Options options = NodeOptions(dir, kDomain, row.args);
    for (const auto& [name, value] : row.env) options.env[name] = value;
    const std::optional<std::string> stderr_text = RefusedStartStderr(options);
    if (!stderr_text) continue;
    const std::string& err = *stderr_text;
    EXPECT_EQ(err.rfind("diagnostic_center: start-up failed: ", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_NE(err.find(row.shown), std::string::npos) << err;
  }
}

// Topic and service remapping rules are accepted but not applied: one WARN
// names them all, escaped; the applied __node and __ns rules are not named.
TEST(NodeStartup, UnappliedRemappingRulesAreNamedInOneWarning) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* warning;  // the whole WARN text after the logger, or nullptr
  };
  const std::vector<Row> rows = {
      {"topic rules among node rules",
       {"-r", "current_failure:=cf2", "-r", "__ns:=/robot", "--remap", "other:x\\y:=a\x1b", "-r",
        "__node:=dc"},
       "]: remapping rules not applied, topic and service names are not remapped: "
       "'current_failure:=cf2', 'other:x\\\\y:=a\\x1B'\n"},
      {"node rules only", {"-r", "__node:=dc", "-r", "__ns:=/robot"}, nullptr},
      // Shown by its start, as other echoed values are; a C1 control (CSI)
      // escaped.
      {"a long rule",
       {"-r", "t:=\u009B" + std::string(300, 'a')},
       "]: remapping rules not applied, topic and service names are not remapped: "
       "'t:=\\xC2\\x9Baaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa... (305 "
       "characters)'\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // No event list: the start is refused once the node is made.
    const std::optional<std::string> stderr_text = RefusedStartStderr(row.args);
    if (!stderr_text) continue;
    const std::string& err = *stderr_text;
    EXPECT_NE(err.find("'diag_event_list' must be initialized"), std::string::npos) << err;
    const size_t at = err.find("remapping rules");
    if (row.warning == nullptr) {
      EXPECT_EQ(at, std::string::npos) << err;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << err;
    const size_t begin = err.rfind('\n', at) + 1;
    const std::string line = err.substr(begin, err.find('\n', at) + 1 - begin);
    EXPECT_EQ(line.rfind("[WARN] ", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.find("]: ")), row.warning) << line;
    EXPECT_EQ(err.find("remapping rules", at + 1), std::string::npos) << err;
  }
}

// The example parameters apply to the node in any namespace, as the
// README's "scripts/run -r __ns:=/robot1" has it.
TEST(NodeStartup, ExampleConfigStartsTheNodeInANamespace) {
  TempDir dir("dc_node_test_");
  ChildProcess node(NodeOptions(
      dir, kDomain,
      {"--params-file", DC_EXAMPLE_CONFIG, "-r", "__ns:=/robot1", "-p",
       "fault_record_dir:=" + dir.File("rec"), "-p",
       "diag_event_upload_addr:=" + test_support::UnservedUploadAddr(dir.path().string())}));
  ASSERT_TRUE(node.WaitForStderr("fault recorder file path : ", milliseconds(15000)))
      << node.Stderr();
  EXPECT_EQ(node.Stop(SIGTERM, milliseconds(30000)), 0) << node.Stderr();
}

// SIGTERM, SIGINT and SIGHUP end the node in order; SIGPIPE (a closed log
// reader) is ignored and the node keeps serving.
TEST(NodeStartup, OnlyTheEventListServesAndSignalsStopInOrder) {
  RosDomain ros(kDomain);
  RobotPeer peer("node_test_peer");
  for (int signo : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(strsignal(signo));
    TempDir dir("dc_node_test_");
    ChildProcess node(NodeOptions(dir, kDomain, {"-p", "diag_event_list:=[17]"}));
    ASSERT_TRUE(peer.WaitForNode(milliseconds(15000))) << node.Stderr();
    auto answer = peer.Call(milliseconds(5000));
    ASSERT_TRUE(answer.has_value()) << node.Stderr();
    EXPECT_EQ(answer->status, 0);
    EXPECT_TRUE(answer->data.empty());

    if (signo == SIGPIPE) {
      node.Signal(SIGPIPE);
      ASSERT_TRUE(peer.Call(milliseconds(5000)).has_value()) << node.Stderr();
      ASSERT_TRUE(node.Running());
      signo = SIGTERM;
    }
    const auto sent = std::chrono::steady_clock::now();
    node.Signal(signo);
    const std::optional<int> ended = node.WaitExit(milliseconds(30000));
    ASSERT_TRUE(ended.has_value()) << node.Stderr();
    const int status = *ended;
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n"
                                   << node.Stderr();
    EXPECT_EQ(WEXITSTATUS(status), 0) << node.Stderr();
    EXPECT_LT(took, kStopLimit) << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
    ASSERT_TRUE(peer.WaitForNodeGone(milliseconds(15000)));
  }
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A stop sent right after a publish: what the subscription had taken is
// handled in order, recorded and published before the node exits. Periods
// far beyond the test keep the events in the module inbox or in the centre
// queue until the stop, so only the stop can handle them.
TEST(NodeStartup, StopRightAfterAPublishHandlesWhatWasTaken) {
  struct Round {
    const char* name;
    int signo;
    const char* ctrl_ms;
    const char* center_ms;
  } rounds[] = {
      {"SIGTERM, events in the module inbox", SIGTERM, "1000000", "10"},
      {"SIGINT, events in the centre queue", SIGINT, "10", "1000000"},
      {"SIGHUP, default periods", SIGHUP, "10", "10"},
  };
  RosDomain ros(kDomain);
  RobotPeer peer("node_test_peer");
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.name);
    TempDir dir("dc_node_test_");
    ChildProcess node(NodeOptions(
        dir, kDomain,
        {"--log-level", "debug", "-p", "diag_event_list:=[17]", "-p", "17_description:=lidar lost",
         "-p", std::string("ctrl_handle_space:=") + r.ctrl_ms, "-p",
         std::string("center_handle_space:=") + r.center_ms}));
    ASSERT_TRUE(peer.WaitForNode(milliseconds(15000))) << node.Stderr();
    const size_t published = peer.ExceptionIds().size();
    peer.Raise("chassis_driver_diag_topic", 17, 1797169802);
    peer.Clear("chassis_driver_diag_topic", 17, 1797169803);
    // Both taken by the subscription; whether handled yet is not waited for.
    ASSERT_TRUE(test_support::WaitFor(
        [&] { return Count(node.Stderr(), "receive event 17\n") == 2; }, milliseconds(10000)))
        << node.Stderr();
    const auto sent = std::chrono::steady_clock::now();
    node.Signal(r.signo);
    const std::optional<int> ended = node.WaitExit(milliseconds(30000));
    ASSERT_TRUE(ended.has_value()) << node.Stderr();
    const int status = *ended;
    const auto took = std::chrono::steady_clock::now() - sent;
    const std::string err = node.Stderr();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << err;
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    EXPECT_LT(took, kStopLimit) << std::chrono::duration_cast<milliseconds>(took).count() << " ms";

    const size_t raise = err.find("receive failure event : 17, desc: lidar lost, status : 1\n");
    const size_t clear = err.find("receive failure event : 17, desc: lidar lost, status : 0\n");
    ASSERT_NE(raise, std::string::npos) << err;
    ASSERT_NE(clear, std::string::npos) << err;
    EXPECT_LT(raise, clear) << err;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / "rec"))
      files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string record = test_support::ReadFile(files[0]);
    EXPECT_EQ(
        record,
        fault_recorder::FormatRecordLine(1797169802, 17, "lidar lost", 1, "from the test") +
            fault_recorder::FormatRecordLine(1797169803, 17, "lidar lost", 0, "from the test"));
    EXPECT_TRUE(peer.WaitForExceptions(published + 1, milliseconds(5000)));
    EXPECT_EQ(peer.ExceptionIds(), std::vector<int32_t>(published + 1, 17));
    ASSERT_TRUE(peer.WaitForNodeGone(milliseconds(15000)));
  }
}

}  // namespace
