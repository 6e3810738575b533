// The robot-status watch of the running node: every change of the derived
// status republishes each current failure once; no change publishes nothing;
// several messages in one period count only by the last.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "node_options.h"
#include "robot_peer.h"
#include "temp_dir.h"
#include "wait.h"

namespace {

using node_test::NodeOptions;
using std::chrono::milliseconds;
using test_support::ChildProcess;
using test_support::RobotPeer;
using test_support::RosDomain;
using test_support::TempDir;
using test_support::WaitFor;

constexpr int kDomain = 62;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(RobotStatusWatch, ChangesRepublishEveryCurrentFailureOnce) {
  RosDomain ros(kDomain);
  RobotPeer peer("node_test_peer");
  TempDir dir("dc_node_test_");
  ChildProcess node(
      NodeOptions(dir, kDomain,
                  {"-p", "diag_event_list:=[17,18]", "-p", "robot_status_change_detect_space:=1"}));
  ASSERT_TRUE(peer.WaitForNode(milliseconds(15000))) << node.Stderr();
  // With no "fsm_status" yet, the first run moves 1 to 2 while the tree is
  // empty: logged, nothing published.
  ASSERT_TRUE(WaitFor([&] { return Count(node.Stderr(), "diag robot status 1 to 2") == 1; },
                      milliseconds(5000)));
  peer.Raise("task_center_diag_topic", 17, 100);
  peer.Raise("task_center_diag_topic", 18, 100);
  ASSERT_TRUE(peer.WaitForExceptions(2, milliseconds(5000)));

  struct Change {
    int32_t status, sub;
    const char* line;
  };
  const Change changes[] = {{2, 2, "diag robot status 2 to 3"},
                            {2, 0, "diag robot status 3 to 2"},
                            {3, 9, "diag robot status 2 to 1"}};
  size_t expected = 2;
  for (const Change& c : changes) {
    SCOPED_TRACE(c.line);
    peer.PublishFsm(c.status, c.sub);
    expected += 2;
    ASSERT_TRUE(peer.WaitForExceptions(expected, milliseconds(5000))) << node.Stderr();
    auto ids = peer.ExceptionIds();
    std::vector<int32_t> batch(ids.end() - 2, ids.end());
    std::sort(batch.begin(), batch.end());
    EXPECT_EQ(batch, (std::vector<int32_t>{17, 18}));
    EXPECT_TRUE(WaitFor([&] { return Count(node.Stderr(), c.line) == 1; }, milliseconds(2000)));
  }

  // The watch ran just now; two messages well inside the next period count
  // only by the last: from 1, 3 is passed over and 2 is logged and
  // republished once. The pause lets the node take the first message on its
  // own, so a watch acting on each message would see it.
  peer.PublishFsm(2, 2);
  std::this_thread::sleep_for(milliseconds(100));
  peer.PublishFsm(2, 0);
  expected += 2;
  ASSERT_TRUE(peer.WaitForExceptions(expected, milliseconds(5000))) << node.Stderr();
  EXPECT_TRUE(WaitFor([&] { return Count(node.Stderr(), "diag robot status 1 to 2") == 2; },
                      milliseconds(2000)));
  EXPECT_EQ(Count(node.Stderr(), "diag robot status 1 to 3"), 0u) << node.Stderr();

  // Status 4 after 2 derives 2 again: no change, nothing published.
  peer.PublishFsm(4, 0);
  EXPECT_FALSE(peer.WaitForExceptions(expected + 1, milliseconds(2500)));
  EXPECT_EQ(Count(node.Stderr(), "diag robot status"), 5u) << node.Stderr();
}

}  // namespace
