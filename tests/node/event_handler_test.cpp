// Event handling against recording stand-ins for the recorder, the
// "exception_handle" publisher and the upload client.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "diagnostic_center/event_handler.h"
#include "diagnostic_center/record_builder.h"
#include "rclcpp/logging.hpp"

namespace {

using diag_tree::DiagTree;
using diagnostic_center::DiagnosticEvent;
using diagnostic_center::EventConfig;
using diagnostic_center::EventConfigMap;
using diagnostic_center::EventHandler;
using manage_task_map::DiagEventInfo;

// The clock hook returns this fixed value, so a clear's recover time is predictable and differs
// from every event stamp the tests send.
constexpr int64_t kNow = 1800000000;

// Id 18 names 17 as its root cause, so it joins the tree as 17's child, and the log test sees two
// nodes under one root. Its texts and fae_visible are left at their defaults, so its upload has
// empty texts and the ENGINEER visible level.
EventConfigMap TestConfig() {
  EventConfigMap m;
  EventConfig a;
  a.event_id = 17;
  a.root_cause = 17;
  a.description = "lidar lost";
  a.influence = "robot stops";
  a.advice = "check the cable";
  a.level = 1;
  a.model = 2;
  a.fae_visible = 1;
  m[17] = a;
  EventConfig b;
  b.event_id = 18;
  b.root_cause = 17;
  b.level = 9;  // not a FailureLevel value: copied as is
  b.model = -2;
  m[18] = b;
  return m;
}

// Each vector keeps one hook's calls in call order, so a test can check both how many calls each
// hook got and what it was given.
struct Recorder {
  std::vector<DiagnosticEvent> recorded;
  std::vector<int32_t> published;
  std::vector<DiagEventInfo> uploaded;
};

class EventHandlerTest : public ::testing::Test {
 protected:
  // The hooks are, in order: record, publish, upload and clock. Each lambda captures this and
  // writes into out_.
  EventHandlerTest()
      : config_(TestConfig()),
        tree_(config_),
        handler_(
            tree_, config_,
            EventHandler::Hooks{[this](const DiagnosticEvent& e) { out_.recorded.push_back(e); },
                                [this](int32_t id) { out_.published.push_back(id); },
                                [this](const DiagEventInfo& i) { out_.uploaded.push_back(i); },
                                [] { return kNow; }}) {}

  // Events go straight to DiagEventHandle, with no intake filter in front.
  void Send(int32_t id, int32_t status, int32_t sec, uint32_t nanosec = 0) {
    DiagnosticEvent e;
    e.header.stamp.sec = sec;
    e.header.stamp.nanosec = nanosec;
    e.event_id = id;
    e.status = status;
    // The text numbers the event by how many events were recorded before it. An unconfigured id is
    // never recorded, so it does not move the count; the third recorded event carries "m2".
    e.msg = "m" + std::to_string(out_.recorded.size());
    handler_.DiagEventHandle(e);
  }

  // Members are built in declaration order. tree_ and handler_ take config_, so config_ must stay
  // declared before them.
  EventConfigMap config_;
  DiagTree tree_;
  Recorder out_;
  EventHandler handler_;
};

TEST_F(EventHandlerTest, RaiseRepeatAndClearGiveTheRecordsOfOneFailure) {
  // The upload's occur time drops the 999999999 ns instead of rounding up, so the second stays
  // 1700000000.
  Send(17, 1, 1700000000, 999999999);
  ASSERT_EQ(out_.uploaded.size(), 1u);
  const DiagEventInfo& raised = out_.uploaded[0];
  EXPECT_EQ(raised.event_id(), 17);
  EXPECT_EQ(raised.level(), 1);
  EXPECT_EQ(raised.model(), 2);
  EXPECT_TRUE(raised.has_occur_time());
  EXPECT_EQ(raised.occur_time().seconds(), 1700000000);
  EXPECT_EQ(raised.occur_time().nanos(), 0);
  EXPECT_EQ(raised.event_desc(), "lidar lost");
  EXPECT_EQ(raised.event_influence(), "robot stops");
  EXPECT_EQ(raised.handle_advise(), "check the cable");
  EXPECT_EQ(raised.visible_level(), manage_task_map::FAE);
  EXPECT_EQ(raised.status(), manage_task_map::EXIST_STATUS);
  EXPECT_EQ(raised.failure_type(), manage_task_map::HISTORY);
  EXPECT_FALSE(raised.has_recover_time());
  EXPECT_FALSE(raised.has_id());
  EXPECT_FALSE(raised.has_device_id());
  EXPECT_FALSE(raised.has_create_time());
  EXPECT_EQ(raised.device_name(), "");

  // Because 17 is already current, this raise does not start a new failure.
  Send(17, 1, 1700000100);  // repeat: published and recorded, not uploaded
  EXPECT_EQ(out_.uploaded.size(), 1u);

  Send(17, 0, 1700000200);
  ASSERT_EQ(out_.uploaded.size(), 2u);
  const DiagEventInfo& cleared = out_.uploaded[1];
  EXPECT_EQ(cleared.status(), manage_task_map::RECOVER_STATUS);
  EXPECT_EQ(cleared.failure_type(), manage_task_map::HISTORY);
  // The repeat's stamp 1700000100 does not replace the time of the first raise.
  EXPECT_EQ(cleared.occur_time().seconds(), 1700000000);  // the first raise
  ASSERT_TRUE(cleared.has_recover_time());
  // The recover time comes from the clock hook, not from the clear's stamp 1700000200.
  EXPECT_EQ(cleared.recover_time().seconds(), kNow);
  EXPECT_EQ(cleared.recover_time().nanos(), 0);
  EXPECT_EQ(cleared.event_desc(), "lidar lost");

  EXPECT_EQ(out_.published, (std::vector<int32_t>{17, 17}));  // raises only
  // One recorded event each for the raise, the repeat and the clear.
  ASSERT_EQ(out_.recorded.size(), 3u);                        // every handled event
  EXPECT_EQ(out_.recorded[2].status, 0);
  EXPECT_EQ(out_.recorded[2].msg, "m2");
  EXPECT_TRUE(tree_.GetCurFailureIds().empty());
}

TEST_F(EventHandlerTest, NegativeStampsKeepTheirWholeSecondsAndUncheckedEnumsPass) {
  // Cutting toward zero would give -1; the record keeps the floor.
  Send(18, 1, -2, 500000000);  // -1.5 s: second -2, as its record line
  ASSERT_EQ(out_.uploaded.size(), 1u);
  EXPECT_EQ(out_.uploaded[0].occur_time().seconds(), -2);
  EXPECT_EQ(out_.uploaded[0].level(), 9);
  EXPECT_EQ(out_.uploaded[0].model(), -2);
  EXPECT_EQ(out_.uploaded[0].visible_level(), manage_task_map::ENGINEER);
}

TEST_F(EventHandlerTest, IgnoredAndInertEvents) {
  // An unconfigured id reaches no hook at all, whether it raises or clears.
  Send(99, 1, 1);  // unconfigured: nothing at all
  Send(99, 0, 1);
  EXPECT_TRUE(out_.recorded.empty());
  Send(17, 2, 1);  // other status: logged and recorded only
  // No upload follows, because there was no current failure of 17 to recover.
  Send(17, 0, 1);  // clear of a failure that is not current: recorded only
  EXPECT_EQ(out_.recorded.size(), 2u);
  EXPECT_TRUE(out_.published.empty());
  EXPECT_TRUE(out_.uploaded.empty());
  EXPECT_TRUE(tree_.GetCurFailureIds().empty());
}

// All three events are handled one after another before any check. The final raise starts a new
// failure, so its occur time is 12 and not the first raise's 10.
TEST_F(EventHandlerTest, ClearThenRaiseInOneBatchLeavesTheFailureCurrent) {
  Send(17, 1, 10);
  Send(17, 0, 11);
  Send(17, 1, 12);
  EXPECT_EQ(tree_.GetCurFailureIds(), (std::vector<int32_t>{17}));
  ASSERT_EQ(out_.uploaded.size(), 3u);
  EXPECT_EQ(out_.uploaded[2].status(), manage_task_map::EXIST_STATUS);
  EXPECT_EQ(out_.uploaded[2].occur_time().seconds(), 12);
}

// The log lines of handling and of the tree, with the function that wrote
// them; a configured text in them is escaped, so it cannot start a line.
TEST_F(EventHandlerTest, LogLinesAsWritten) {
  // The text is changed after handler_ was built. The expected line shows the new text, so the
  // description is read from config_ when the event is handled. The newline and each non-ASCII
  // byte come out as backslash escapes.
  config_.at(18).description = "lidar\n[ERROR] forged\xE2\x80\xA8\u009B2J";
  std::vector<std::string> lines;
  // The previous handler is returned and put back after the sends, so later tests log as usual.
  auto previous = rclcpp::detail::set_log_output_handler(
      [&lines](const rclcpp::detail::LogLocation& where, int, const std::string& name, long long,
               const std::string& message, const std::string&) {
        lines.push_back(std::string(where.function_name) + "|" + name + "|" + message);
      });
  Send(17, 1, 0);
  // This raise of 18 comes 0.1 s after its root 17, and the CheckTimeStamp line gives both stamps
  // in nanoseconds.
  Send(18, 1, 0, 100000000);
  // Clearing the root 17 leaves 18 in the tree, which then reports one node and one root.
  Send(17, 0, 1);
  rclcpp::detail::set_log_output_handler(previous);
  const std::vector<std::string> want = {
      "DiagEventHandle|diagnostic_center|receive failure event : 17, desc: lidar lost, status : 1",
      "Push|diagnostic_center|nodes_.size() : 1, roots_.size() : 1",
      "DiagEventHandle|diagnostic_center|receive failure event : 18, desc: lidar\\n[ERROR] "
      "forged\\xE2\\x80\\xA8\\xC2\\x9B2J, status : 1",
      "CheckTimeStamp|diagnostic_center|root time tp : 0, sub time tp : 100000000, sub time dis : "
      "500 ms",
      "Push|diagnostic_center|nodes_.size() : 2, roots_.size() : 1",
      "DiagEventHandle|diagnostic_center|receive failure event : 17, desc: lidar lost, status : 0",
      "Remove|diagnostic_center|nodes_.size() : 1, roots_.size() : 1",
  };
  // The whole list must match exactly, so any extra, missing or reordered line fails.
  EXPECT_EQ(lines, want);
}

TEST(CurrentFailureList, EveryNodeAsCurrentItemInSnapshotOrder) {
  const EventConfigMap config = TestConfig();
  // An empty snapshot gives an empty list that serializes to zero bytes.
  const manage_task_map::DiagEventInfoList empty =
      diagnostic_center::MakeCurrentFailureList({}, config);
  EXPECT_EQ(empty.diag_event_infos_size(), 0);
  EXPECT_EQ(empty.ByteSizeLong(), 0u);

  const manage_task_map::DiagEventInfoList list =
      diagnostic_center::MakeCurrentFailureList({{-1500000000, 18}, {3000000000, 17}}, config);
  ASSERT_EQ(list.diag_event_infos_size(), 2);
  const DiagEventInfo& child = list.diag_event_infos(0);
  EXPECT_EQ(child.event_id(), 18);
  EXPECT_EQ(child.occur_time().seconds(), -2);  // -1.5 s lies in second -2
  EXPECT_EQ(child.occur_time().nanos(), 0);
  EXPECT_EQ(child.status(), manage_task_map::EXIST_STATUS);
  // Snapshot items are CURRENT, while the handler's uploads are HISTORY.
  EXPECT_EQ(child.failure_type(), manage_task_map::CURRENT);
  EXPECT_FALSE(child.has_recover_time());
  const DiagEventInfo& root = list.diag_event_infos(1);
  EXPECT_EQ(root.event_id(), 17);
  EXPECT_EQ(root.occur_time().seconds(), 3);
  EXPECT_EQ(root.handle_advise(), "check the cable");
  EXPECT_EQ(root.visible_level(), manage_task_map::FAE);
}

}  // namespace
