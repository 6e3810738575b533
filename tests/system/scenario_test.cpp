// The whole process as a robot uses it: task_manage_sink, the diagnostic
// centre on a parameter file, and this process as the robot's modules, task
// centre and listeners, all on loopback. A timeline of raises, clears and
// "fsm_status" changes runs across the module topics; after each step every
// output is checked against the expected tree, and at the end SIGTERM must
// stop the node in order without losing a handled event.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "node_params.h"
#include "robot_peer.h"
#include "scenario_expected.h"
#include "sink_process.h"
#include "temp_dir.h"
#include "wait.h"

namespace system_test {
namespace {

using test_support::ChildProcess;
using test_support::DescribeWaitStatus;
using test_support::ListFiles;
using test_support::NodeParams;
using test_support::ParamsYaml;
using test_support::ReadLines;
using test_support::RobotPeer;
using test_support::RosDomain;
using test_support::SinkProcess;
using test_support::TempDir;
using test_support::Upload;
using test_support::WaitFor;
using test_support::WriteFile;

using std::chrono::milliseconds;
using std::chrono::seconds;
using IdSet = std::set<int32_t>;

constexpr int kDomain = 170;
constexpr int64_t kMs = 1000000;

// A dozen events: a chassis chain 101 <- 102 <- 103 <- 104, an arm family
// under 201, a sensor pair with a tight window, two events that name each
// other as root cause, and a lone FAE-visible body event.
const std::vector<EventDef>& Events() {
  static const std::vector<EventDef> events = {
      {101, "chassis_driver_diag_topic", 101, 500, "chassis driver offline", "chassis cannot move",
       "check driver power", 1, 1, true},
      {102, "chassis_per_diag_topic", 101, 500, "odometry lost", "dead reckoning unavailable",
       "wait for driver", 2, 1, false},
      {103, "chassis_loc_diag_topic", 102, 1000, "localisation lost", "navigation paused",
       "relocalise", 2, 3, false},
      {104, "chassis_pnc_diag_topic", 103, 200, "path planning failed", "task paused", "replan", 3,
       1, false},
      {201, "arm_driver_diag_topic", 201, 500, "arm driver fault", "arm stopped",
       "power cycle the arm", 1, 5, true},
      {202, "arm_manager_diag_topic", 201, 500, "arm manager lost the arm", "arm tasks refused", "",
       2, 4, false},
      {203, "arm_pnc_diag_topic", 201, 500, "arm planner idle", "", "", 3, 5, false},
      {301, "sensor_proxy_diag_topic", 301, 500, "sensor proxy down", "no sensor data",
       "restart proxy", 1, 2, false},
      {302, "arm_per_diag_topic", 301, 100, "arm camera stale", "arm perception blind", "", 2, 2,
       false},
      {401, "task_center_diag_topic", 402, 500, "task centre stalled", "no new tasks", "", 2, 3,
       false},
      {402, "monitor_diag_topic", 401, 500, "monitor heartbeat lost", "", "check systemd", 3, 6,
       false},
      {501, "body_driver_diag_topic", 501, 500, "body joint over temperature", "body slowed",
       "let it cool", 2, 3, true},
  };
  return events;
}

const EventDef* FindEvent(int32_t id) {
  for (const EventDef& e : Events()) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

struct Publish {
  std::string topic;
  int32_t id;
  int32_t status;
  int64_t offset_ns;  // stamp relative to the scenario's base time
  std::string text;
};

// A publication on the configured event's own topic.
Publish On(int32_t id, int32_t status, int64_t offset_ns, std::string text = "") {
  const EventDef* def = FindEvent(id);
  return Publish{def ? def->topic : "", id, status, offset_ns, std::move(text)};
}

struct Step {
  std::string name;
  std::vector<Publish> events;
  std::optional<std::pair<int32_t, int32_t>> fsm;  // status, sub-status
  IdSet current;                                   // expected current failures afterwards
  IdSet roots;                                     // expected service answer
};

std::vector<Step> Timeline() {
  std::vector<Step> steps;
  steps.push_back(
      {"chain of root causes, and events the node must ignore",
       {On(101, 1, 0),
        On(102, 1, 300 * kMs),
        On(103, 1, 1200 * kMs),
        On(104, 1, 1500 * kMs),
        On(301, 0, 1600 * kMs),  // clear of a failure that is not current: recorded only
        {"monitor_diag_topic", 999, 1, 1600 * kMs, "unconfigured"},
        {"body_driver_diag_topic", 501, 2, 1600 * kMs, "status two"},
        {"arm_driver_diag_topic", 0, 0, 1600 * kMs, "clear of id zero"}},
       std::nullopt,
       {101, 102, 103, 104},
       {101, 104}});
  steps.push_back({"dependent raised before its root cause; window edge; escaped message",
                   {On(203, 1, 10000 * kMs), On(201, 1, 10400 * kMs), On(202, 1, 10900 * kMs),
                    On(501, 1, 11000 * kMs, "joint 3 at 81 C\nwinding\\hot")},
                   std::nullopt,
                   {101, 102, 103, 104, 201, 202, 203, 501},
                   {101, 104, 201, 501}});
  steps.push_back({"dependent 101 ms after its root cause with a 100 ms window stays a root",
                   {On(301, 1, 20000 * kMs), On(302, 1, 20101 * kMs)},
                   std::nullopt,
                   {101, 102, 103, 104, 201, 202, 203, 301, 302, 501},
                   {101, 104, 201, 301, 302, 501}});
  steps.push_back(
      {"repeated raises link again: root cause raised later, dependent with an older stamp",
       {On(301, 1, 20200 * kMs), On(104, 1, 1300 * kMs)},
       std::nullopt,
       {101, 102, 103, 104, 201, 202, 203, 301, 302, 501},
       {101, 201, 301, 501}});
  steps.push_back({"first of two events naming each other",
                   {On(401, 1, 30000 * kMs)},
                   std::nullopt,
                   {101, 102, 103, 104, 201, 202, 203, 301, 302, 401, 501},
                   {101, 201, 301, 401, 501}});
  steps.push_back({"second of the pair hangs under the first; no ring",
                   {On(402, 1, 30200 * kMs)},
                   std::nullopt,
                   {101, 102, 103, 104, 201, 202, 203, 301, 302, 401, 402, 501},
                   {101, 201, 301, 401, 501}});
  steps.push_back({"robot status 2 -> 3 republishes every current failure",
                   {},
                   std::make_pair(2, 2),
                   {101, 102, 103, 104, 201, 202, 203, 301, 302, 401, 402, 501},
                   {101, 201, 301, 401, 501}});
  steps.push_back({"robot status 3 -> 1 republishes them again",
                   {},
                   std::make_pair(3, 0),
                   {101, 102, 103, 104, 201, 202, 203, 301, 302, 401, 402, 501},
                   {101, 201, 301, 401, 501}});
  steps.push_back({"clears: children of a cleared failure become roots",
                   {On(101, 0, 35000 * kMs),
                    On(201, 0, 35000 * kMs),
                    On(401, 0, 35000 * kMs),
                    On(501, 0, 35000 * kMs),
                    {"monitor_diag_topic", 999, 0, 35000 * kMs, "unconfigured clear"}},
                   std::nullopt,
                   {102, 103, 104, 202, 203, 301, 302, 402},
                   {102, 202, 203, 301, 402}});
  steps.push_back(
      {"last batch right before SIGTERM",
       {On(501, 1, 40000 * kMs, "hot again"), On(302, 0, 40000 * kMs), On(103, 0, 40000 * kMs)},
       std::nullopt,
       {102, 104, 202, 203, 301, 402, 501},
       {102, 104, 202, 203, 301, 402, 501}});
  return steps;
}

std::string Join(const IdSet& ids) {
  std::string s;
  for (int32_t id : ids) s += (s.empty() ? "" : ",") + std::to_string(id);
  return "{" + s + "}";
}

class SystemScenario : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ros_ = new RosDomain(kDomain); }
  static void TearDownTestSuite() {
    delete ros_;
    ros_ = nullptr;
  }

  void SetUp() override {
    dir_ = std::make_unique<TempDir>("dc_system_");
    sink_ = std::make_unique<SinkProcess>(DC_SINK_PATH, std::vector<std::string>{},
                                          dir_->File("sink.err"), seconds(10));
    NodeParams params;
    params.events = Events();
    params.upload_addr = sink_->address();
    record_dir_ = dir_->File("records/run");  // missing parents: created by the node
    params.record_dir = record_dir_;
    params.fault_record_refresh_space_s = 2;
    WriteFile(dir_->File("params.yaml"), ParamsYaml(params));
    peer_ = std::make_unique<RobotPeer>("system_test_robot");

    ChildProcess::Options node;
    node.program = DC_NODE_PATH;
    node.args = {"--ros-args", "--params-file", dir_->File("params.yaml")};
    node.env = {{"ROS_DOMAIN_ID", std::to_string(kDomain)}, {"TZ", "UTC"}};
    node.out = test_support::Output::ToFile(dir_->File("node.out"));
    node.err = test_support::Output::ToFile(dir_->File("node.err"));
    node_ = std::make_unique<ChildProcess>(node);
  }

  void TearDown() override {
    node_.reset();
    peer_.reset();
    sink_.reset();
    if (HasFailure()) {
      std::printf("node log kept in %s\n", dir_->path().c_str());
      dir_->Keep();
    }
    dir_.reset();
  }

  bool NodeLogHas(const std::string& text) {
    return node_->Stderr().find(text) != std::string::npos;
  }

  std::vector<Upload> Uploads(const std::string& method) {
    std::vector<Upload> out;
    for (Upload& u : sink_->Uploads()) {
      if (u.method == method) out.push_back(std::move(u));
    }
    return out;
  }

  static RosDomain* ros_;
  std::unique_ptr<TempDir> dir_;
  std::string record_dir_;
  std::unique_ptr<SinkProcess> sink_;
  std::unique_ptr<RobotPeer> peer_;
  std::unique_ptr<ChildProcess> node_;
};

RosDomain* SystemScenario::ros_ = nullptr;

TEST_F(SystemScenario, TimelineOfRaisesClearsAndStatusChangesEndsWithNothingLost) {
  using google::protobuf::util::MessageDifferencer;
  ASSERT_TRUE(peer_->WaitForNode(seconds(20))) << "node not discovered; log in " << dir_->path();
  // The first robot-status run turns 1 into 2 (no fsm_status yet) with an
  // empty tree; wait for it so that it republishes nothing of the timeline.
  ASSERT_TRUE(WaitFor([&] { return NodeLogHas("diag robot status 1 to 2"); }, seconds(5)));

  const int64_t base_sec = WallSeconds() - 120;
  const int64_t test_start_sec = WallSeconds();

  std::map<int32_t, int> expected_exceptions;
  std::vector<std::string> expected_lines;
  std::map<int32_t, std::vector<int32_t>> expected_record_order;  // per id: statuses in order
  // Per id, the history uploads expected in order: (first raise sec, recover?).
  std::map<int32_t, std::vector<std::pair<int64_t, bool>>> expected_history;
  size_t expected_history_count = 0;
  std::map<int32_t, int64_t> first_raise_sec;  // of the current failures
  IdSet current;

  const std::vector<Step> steps = Timeline();
  for (size_t s = 0; s < steps.size(); ++s) {
    const Step& step = steps[s];
    SCOPED_TRACE("step " + std::to_string(s + 1) + ": " + step.name);
    const auto step_start = std::chrono::steady_clock::now();

    for (const Publish& p : step.events) {
      const int64_t stamp_ns = base_sec * 1000000000 + p.offset_ns;
      const int32_t sec = static_cast<int32_t>(stamp_ns / 1000000000);
      const uint32_t nsec = static_cast<uint32_t>(stamp_ns % 1000000000);
      const std::string text =
          p.text.empty() ? "step " + std::to_string(s + 1) + " id " + std::to_string(p.id) : p.text;
      peer_->PublishEvent(p.topic, p.id, p.status, sec, nsec, text);

      const EventDef* def = FindEvent(p.id);
      const bool handled = def != nullptr && (p.status == 1 || (p.status == 0 && p.id != 0));
      if (!handled) continue;
      expected_lines.push_back(ExpectedRecordLine(sec, p.id, def->description, p.status, text));
      expected_record_order[p.id].push_back(p.status);
      if (p.status == 1) {
        ++expected_exceptions[p.id];
        if (!current.count(p.id)) {
          current.insert(p.id);
          first_raise_sec[p.id] = sec;
          expected_history[p.id].push_back({sec, false});
          ++expected_history_count;
        }
      } else if (current.count(p.id)) {
        current.erase(p.id);
        expected_history[p.id].push_back({first_raise_sec[p.id], true});
        ++expected_history_count;
      }
    }
    if (step.fsm) {
      peer_->PublishFsm(step.fsm->first, step.fsm->second);
      for (int32_t id : current) ++expected_exceptions[id];
    }
    ASSERT_EQ(current, step.current) << "the timeline's own bookkeeping is off";

    // "exception_handle": one per raise and one per current failure at each
    // status change, nothing for ignored events.
    EXPECT_TRUE(
        WaitFor([&] { return peer_->ExceptionCounts() == expected_exceptions; }, seconds(10)))
        << "exception_handle counts differ";
    // History uploads: every entry into and exit from the tree.
    EXPECT_TRUE(
        WaitFor([&] { return Uploads("UploadHistoryFailure").size() >= expected_history_count; },
                seconds(10)))
        << "history uploads missing";
    // "diagnostic_srv": the roots, children left out.
    IdSet roots;
    EXPECT_TRUE(WaitFor(
        [&] {
          auto answer = peer_->Call(seconds(2));
          std::vector<int32_t> ids;
          if (!answer || answer->status != 0 || !DecodeRoots(answer->data, &ids)) return false;
          roots = IdSet(ids.begin(), ids.end());
          return roots == step.roots && ids.size() == roots.size();
        },
        seconds(10)))
        << "diagnostic_srv roots " << Join(roots) << ", expected " << Join(step.roots);
    // "current_failure": a later publication lists exactly the current set.
    EXPECT_TRUE(WaitFor(
        [&] {
          for (const auto& sample : peer_->CurrentFailures()) {
            const auto& ids = sample.msg.event_ids;
            if (sample.received > step_start && IdSet(ids.begin(), ids.end()) == current &&
                ids.size() == current.size()) {
              return true;
            }
          }
          return false;
        },
        seconds(5)))
        << "no current_failure with " << Join(current);
    // Current-failure upload: a later list holds every current failure with
    // its first raise and the configured texts.
    EXPECT_TRUE(WaitFor(
        [&] {
          for (const Upload& u : Uploads("UploadCurrentFailures")) {
            if (u.received <= step_start) continue;
            std::map<int32_t, manage_task_map::DiagEventInfo> items;
            for (const auto& item : u.current.diag_event_infos()) items[item.event_id()] = item;
            if (items.size() != current.size() ||
                static_cast<size_t>(u.current.diag_event_infos_size()) != current.size()) {
              continue;
            }
            bool all = true;
            for (int32_t id : current) {
              auto it = items.find(id);
              all = all && it != items.end() &&
                    MessageDifferencer::Equals(
                        it->second, ExpectedCurrent(*FindEvent(id), first_raise_sec[id]));
            }
            if (all) return true;
          }
          return false;
        },
        seconds(5)))
        << "no UploadCurrentFailures matching " << Join(current);

    // Later steps build on this one: stop at the first step that went wrong.
    ASSERT_FALSE(HasFailure());

    if (s == 1) {
      // The periodic write has put the first step's lines in the file.
      EXPECT_TRUE(WaitFor(
          [&] {
            const auto files = ListFiles(record_dir_);
            return files.size() == 1 && ReadLines(files[0]).size() >= 5;
          },
          seconds(5)))
          << "record file not written periodically";
    }
  }

  // Orderly stop: SIGTERM ends the node with status 0 within a few seconds.
  const std::vector<std::string> files_before = ListFiles(record_dir_);
  const size_t lines_before = files_before.size() == 1 ? ReadLines(files_before[0]).size() : 0;
  ASSERT_TRUE(node_->Signal(SIGTERM));
  const auto status = node_->WaitExit(seconds(5));
  ASSERT_TRUE(status.has_value()) << "node still running 5 s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << DescribeWaitStatus(*status);
  const int64_t test_end_sec = WallSeconds();

  // Record file: one file, one line per handled event, none lost at the stop.
  const std::vector<std::string> files = ListFiles(record_dir_);
  ASSERT_EQ(files.size(), 1u);
  const std::vector<std::string> lines = ReadLines(files[0]);
  std::printf("record lines written before SIGTERM: %zu of %zu\n", lines_before,
              expected_lines.size());
  std::vector<std::string> sorted_lines = lines;
  std::vector<std::string> sorted_expected = expected_lines;
  std::sort(sorted_lines.begin(), sorted_lines.end());
  std::sort(sorted_expected.begin(), sorted_expected.end());
  EXPECT_EQ(sorted_lines, sorted_expected);
  // Events of one id keep their order (raise before its clear).
  std::map<int32_t, std::vector<int32_t>> record_order;
  for (const std::string& line : lines) {
    const auto id_at = line.find(" fault_id : ");
    if (id_at == std::string::npos) continue;
    const int32_t id = std::atoi(line.c_str() + id_at + 12);
    record_order[id].push_back(line.find(", status : fault,") != std::string::npos ? 1 : 0);
  }
  EXPECT_EQ(record_order, expected_record_order);

  // "exception_handle": nothing arrived beyond what was expected.
  EXPECT_EQ(peer_->ExceptionCounts(), expected_exceptions);

  // History uploads: exactly the entries and exits, each record as built
  // from the configuration; recover_time is the wall clock at the clear.
  std::map<int32_t, std::vector<std::pair<int64_t, bool>>> history;
  for (const Upload& u : Uploads("UploadHistoryFailure")) {
    const auto& info = u.history;
    const EventDef* def = FindEvent(info.event_id());
    ASSERT_NE(def, nullptr) << "upload of unconfigured id " << info.event_id();
    const bool recover = info.status() == manage_task_map::RECOVER_STATUS;
    manage_task_map::DiagEventInfo without_recover = info;
    without_recover.clear_recover_time();
    EXPECT_TRUE(MessageDifferencer::Equals(
        without_recover, ExpectedHistory(*def, info.occur_time().seconds(), recover)))
        << info.DebugString();
    EXPECT_EQ(info.has_recover_time(), recover) << info.DebugString();
    if (recover) {
      EXPECT_GE(info.recover_time().seconds(), test_start_sec);
      EXPECT_LE(info.recover_time().seconds(), test_end_sec);
      EXPECT_EQ(info.recover_time().nanos(), 0);
    }
    history[info.event_id()].push_back({info.occur_time().seconds(), recover});
  }
  EXPECT_EQ(history, expected_history);
  EXPECT_TRUE(sink_->BadLines().empty()) << sink_->BadLines().front();
  // Every current-failure list is well formed, whatever the moment it was cut.
  for (const Upload& u : Uploads("UploadCurrentFailures")) {
    for (const auto& item : u.current.diag_event_infos()) {
      EXPECT_EQ(item.failure_type(), manage_task_map::CURRENT);
      EXPECT_EQ(item.status(), manage_task_map::EXIST_STATUS);
      EXPECT_FALSE(item.has_recover_time());
      EXPECT_NE(FindEvent(item.event_id()), nullptr);
    }
  }
}

}  // namespace
}  // namespace system_test
