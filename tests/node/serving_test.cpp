// The running node end to end on loopback: raises and their ExceptionHandle,
// ignored events, the module topics (its subscriptions on the DDS graph
// too), "current_failure" every period, and the root ids answered by
// "diagnostic_srv".
#include <dds/dds.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "node_options.h"
#include "robot/diag_srv.pb.h"
#include "robot_peer.h"
#include "temp_dir.h"
#include "wait.h"

namespace {

using node_test::NodeOptions;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using test_support::ChildProcess;
using test_support::ModuleTopics;
using test_support::RobotPeer;
using test_support::RosDomain;
using test_support::TempDir;
using test_support::WaitFor;

constexpr int kDomain = 61;
const char* const kTopic = "monitor_diag_topic";
// Ids 100 and on: one configured event per module topic.
constexpr int32_t kFirstTopicId = 100;

// "-p diag_event_list:=[...]" with the serving tests' events and one id
// per module topic.
std::string EventList() {
  std::string list = "diag_event_list:=[5,17,300,301,-1";
  for (size_t i = 0; i < ModuleTopics().size(); ++i)
    list += "," + std::to_string(kFirstTopicId + static_cast<int32_t>(i));
  return list + "]";
}

class ServingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ros_ = new RosDomain(kDomain);
    peer_ = new RobotPeer("node_test_peer");
    dir_ = new TempDir("dc_node_test_");
    node_ = new ChildProcess(NodeOptions(
        *dir_, kDomain,
        {"-p", EventList(), "-p", "301_root_cause:=300", "-p", "cur_failure_pub_space:=1", "-p",
         "robot_status_change_detect_space:=100000"}));
    ready_ = peer_->WaitForNode(milliseconds(15000));
  }
  static void TearDownTestSuite() {
    delete node_;
    delete dir_;
    delete peer_;
    delete ros_;
  }
  void SetUp() override { ASSERT_TRUE(ready_) << node_->Stderr(); }

  // Root ids of one answer, sorted; the raw bytes go to *bytes.
  static std::vector<int32_t> Roots(std::string* bytes = nullptr) {
    auto answer = peer_->Call(milliseconds(3000));
    if (!answer) return {-999};
    EXPECT_EQ(answer->status, 0);
    diag_srv::DiagSrvResp resp;
    EXPECT_TRUE(resp.ParseFromString(answer->data));
    if (bytes) *bytes = answer->data;
    std::vector<int32_t> ids(resp.root_cause_list().begin(), resp.root_cause_list().end());
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  static bool WaitRoots(const std::vector<int32_t>& expected, std::string* bytes = nullptr) {
    return WaitFor([&] { return Roots(bytes) == expected; }, milliseconds(5000));
  }

  static RosDomain* ros_;
  static RobotPeer* peer_;
  static TempDir* dir_;
  static ChildProcess* node_;
  static bool ready_;
};

RosDomain* ServingTest::ros_ = nullptr;
RobotPeer* ServingTest::peer_ = nullptr;
TempDir* ServingTest::dir_ = nullptr;
ChildProcess* ServingTest::node_ = nullptr;
bool ServingTest::ready_ = false;

TEST_F(ServingTest, CurrentFailureArrivesEveryPeriodEmptyWhenNothingIsCurrent) {
  ASSERT_TRUE(WaitFor([] { return peer_->CurrentFailures().size() >= 3; }, milliseconds(6000)));
  const auto got = peer_->CurrentFailures();
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].msg.event_ids.empty());
    EXPECT_GT(got[i].msg.header.stamp.sec, 1600000000);  // the node's clock
    if (i > 0) {
      // One per period: no burst, no missed period. Measured on the
      // node's own stamps, taken as it publishes: on a busy machine this
      // process may take two periods' messages in one go. Instrumented
      // builds get more slack: a late period followed by one on time is
      // stamped close after it, never in the same burst.
      const auto stamp = [&](size_t k) {
        const auto& t = got[k].msg.header.stamp;
        return nanoseconds(int64_t{t.sec} * 1000000000 + t.nanosec);
      };
      const auto gap = stamp(i) - stamp(i - 1);
#ifdef DC_SANITIZED
      EXPECT_GT(gap, milliseconds(50));
      EXPECT_LT(gap, milliseconds(2500));
#else
      EXPECT_GT(gap, milliseconds(500));
      EXPECT_LT(gap, milliseconds(1500));
#endif
    }
  }
  std::string bytes = "x";
  EXPECT_TRUE(Roots(&bytes).empty());
  EXPECT_TRUE(bytes.empty());  // no roots: zero bytes
}

TEST_F(ServingTest, OnlyConfiguredRaisesPublishOneExceptionHandleEach) {
  const size_t before = peer_->ExceptionIds().size();
  peer_->Raise(kTopic, 999, 10);                               // not configured
  peer_->PublishEvent(kTopic, 17, 2, 10, 0, "from the test");  // status neither 0 nor 1
  peer_->PublishEvent(kTopic, 17, -1, 10, 0, "from the test");
  peer_->Clear(kTopic, 17, 10);  // clear of a failure that is not current
  peer_->Raise(kTopic, 17, 11);  // the first that counts
  ASSERT_TRUE(peer_->WaitForExceptions(before + 1, milliseconds(5000)));
  peer_->Raise(kTopic, 17, 12);  // a repeated raise publishes again
  ASSERT_TRUE(peer_->WaitForExceptions(before + 2, milliseconds(5000)));
  const auto ids = peer_->ExceptionIds();
  EXPECT_EQ(std::vector<int32_t>(ids.begin() + before, ids.end()), (std::vector<int32_t>{17, 17}));
  EXPECT_TRUE(WaitRoots({17}));

  peer_->Clear(kTopic, 17, 13);
  EXPECT_TRUE(WaitRoots({}));
  EXPECT_EQ(peer_->ExceptionIds().size(), before + 2);  // a clear publishes nothing
}

TEST_F(ServingTest, EveryModuleTopicReachesTheCentre) {
  const size_t before = peer_->ExceptionIds().size();
  const auto& topics = ModuleTopics();
  for (size_t i = 0; i < topics.size(); ++i)
    peer_->Raise(topics[i], kFirstTopicId + static_cast<int32_t>(i), 20);
  ASSERT_TRUE(peer_->WaitForExceptions(before + topics.size(), milliseconds(5000)));
  const auto ids = peer_->ExceptionIds();
  const std::set<int32_t> got(ids.begin() + before, ids.end());
  std::set<int32_t> want;
  for (size_t i = 0; i < topics.size(); ++i) want.insert(kFirstTopicId + static_cast<int32_t>(i));
  EXPECT_EQ(got, want);
  for (size_t i = 0; i < topics.size(); ++i)
    peer_->Clear(topics[i], kFirstTopicId + static_cast<int32_t>(i));
  EXPECT_TRUE(WaitRoots({}));
}

// What the DDS graph shows of the node's event subscriptions: one reader
// of the event type per module topic of the shared list, and none other,
// so that a topic the node takes besides the list (or one of the list it
// does not take) shows here, not only in what this peer publishes. This
// process reads no events, so every such reader on the domain is the
// node's. The plain Cyclone participant joins the domain this process's
// layer created, with its loopback settings.
TEST_F(ServingTest, TheNodeSubscribesToTheModuleTopicsAndNoOtherEvents) {
  const dds_entity_t raw = dds_create_participant(kDomain, nullptr, nullptr);
  ASSERT_GT(raw, 0) << dds_strretcode(raw);
  const dds_entity_t subscriptions =
      dds_create_reader(raw, DDS_BUILTIN_TOPIC_DCPSSUBSCRIPTION, nullptr, nullptr);
  ASSERT_GT(subscriptions, 0) << dds_strretcode(subscriptions);
  std::map<std::string, int> want;
  for (const std::string& topic : ModuleTopics()) ++want["rt/" + topic];
  std::map<std::string, int> seen;
  const bool same = WaitFor(
      [&] {
        seen.clear();
        void* samples[256] = {nullptr};
        dds_sample_info_t info[256];
        const int n = dds_read(subscriptions, samples, info, 256, 256);
        for (int i = 0; i < n; ++i) {
          const auto* ep = static_cast<const dds_builtintopic_endpoint_t*>(samples[i]);
          if (info[i].valid_data && info[i].instance_state == DDS_IST_ALIVE &&
              ep->type_name != nullptr &&
              std::string(ep->type_name) == "quelvar_protocol::msg::dds_::DiagnosticEvent_") {
            ++seen[ep->topic_name];
          }
        }
        if (n > 0) dds_return_loan(subscriptions, samples, n);
        return seen == want;
      },
      milliseconds(10000));
  dds_delete(raw);
  std::string shown;
  for (const auto& [topic, count] : seen) shown += " " + topic + " x" + std::to_string(count);
  EXPECT_TRUE(same) << "event readers on the graph:" << shown;
}

TEST_F(ServingTest, ServiceListsRootsOnlyAndChildrenOnceTheirCauseClears) {
  peer_->Raise(kTopic, 300, 1000);
  peer_->Raise(kTopic, 301, 1000, 100000000);  // 100 ms later: hangs under 300
  std::string bytes;
  ASSERT_TRUE(WaitRoots({300}, &bytes));
  EXPECT_EQ(bytes, std::string("\x0A\x02\xAC\x02", 4));

  // The child is a current failure all the same.
  EXPECT_TRUE(WaitFor(
      [] {
        const auto got = peer_->CurrentFailures();
        if (got.empty()) return false;
        std::vector<int32_t> ids = got.back().msg.event_ids;
        std::sort(ids.begin(), ids.end());
        return ids == std::vector<int32_t>{300, 301};
      },
      milliseconds(5000)));

  peer_->Raise(kTopic, 5, 1000);
  ASSERT_TRUE(WaitRoots({5, 300}, &bytes));
  EXPECT_TRUE(bytes == std::string("\x0A\x03\x05\xAC\x02", 5) ||
              bytes == std::string("\x0A\x03\xAC\x02\x05", 5))
      << bytes.size();

  peer_->Clear(kTopic, 300);
  EXPECT_TRUE(WaitRoots({5, 301}));

  peer_->Raise(kTopic, -1, 1000);
  ASSERT_TRUE(WaitRoots({-1, 5, 301}, &bytes));
  EXPECT_NE(bytes.find(std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 10)),
            std::string::npos);  // int32 -1 as a ten-byte varint

  for (int32_t id : {5, 301, -1}) peer_->Clear(kTopic, id);
  EXPECT_TRUE(WaitRoots({}));
}

}  // namespace
