// A flood of events: past the backlog's bounds a subscription stops taking,
// so what the node cannot handle stays in (and is cut by) the middleware's
// keep-last history, nothing it took is dropped or reordered, and taking
// resumes once handling has caught up.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "diagnostic_center/diag_mod_ctrl.h"
#include "diagnostic_center/event_backlog.h"
#include "diagnostic_center/event_intake.h"
#include "node_options.h"
#include "robot_peer.h"
#include "temp_dir.h"
#include "wait.h"

namespace {

using diagnostic_center::DiagnosticEvent;
using diagnostic_center::EventBacklog;
using std::chrono::milliseconds;

constexpr int kDomain = 69;

DiagnosticEvent Event(int32_t id, size_t msg_bytes) {
  DiagnosticEvent e;
  e.event_id = id;
  e.status = 1;
  e.msg.assign(msg_bytes, 'm');
  return e;
}

// A source whose pauses and resumes are counted.
struct Source {
  std::atomic<int> pauses{0};
  std::atomic<int> resumes{0};
  EventBacklog::SourceId Add(EventBacklog& backlog, const std::string& name) {
    return backlog.AddSource(
        name, [this] { ++pauses; }, [this] { ++resumes; });
  }
};

TEST(FloodBacklog, HoldsBackPastEitherBoundAndResumesAtHalfOfBoth) {
  struct Case {
    const char* what;
    int64_t bound_events, bound_bytes;
    size_t msg_bytes;
    int64_t taken_unheld;  // taken before the one that holds back
    int64_t left_held;     // handled down to this: still held back
    int64_t left_resumed;  // ... and to this: taking again
  };
  const int64_t weight_1k = EventBacklog::Weigh(Event(1, 1000));
  for (const Case& c : {Case{"event bound", 10, int64_t{1} << 40, 0, 10, 6, 5},
                        Case{"byte bound", 1000, 4 * weight_1k, 1000, 4, 3, 2}}) {
    SCOPED_TRACE(c.what);
    EventBacklog backlog(c.bound_events, c.bound_bytes);
    Source flooded, quiet;
    const auto flooded_id = flooded.Add(backlog, "/flooded");
    const auto quiet_id = quiet.Add(backlog, "/quiet");
    const DiagnosticEvent e = Event(7, c.msg_bytes);
    const int64_t w = EventBacklog::Weigh(e);
    for (int64_t i = 0; i < c.taken_unheld; ++i) backlog.Taken(flooded_id, e);
    backlog.Review();
    EXPECT_EQ(flooded.pauses, 0);
    // Past the bound the source that took stops taking, once, while the
    // rest of what it already took still comes.
    for (int i = 0; i < 3; ++i) backlog.Taken(flooded_id, e);
    EXPECT_EQ(flooded.pauses, 1);
    EXPECT_TRUE(backlog.HeldBack(flooded_id));
    EXPECT_FALSE(backlog.HeldBack(quiet_id));
    EXPECT_EQ(quiet.pauses, 0);
    const int64_t taken = c.taken_unheld + 3;
    EXPECT_EQ(backlog.Events(), taken);
    EXPECT_EQ(backlog.Bytes(), taken * w);

    backlog.Done(taken - c.left_held, (taken - c.left_held) * w);
    backlog.Review();
    EXPECT_EQ(flooded.resumes, 0);
    EXPECT_TRUE(backlog.HeldBack(flooded_id));
    backlog.Done(c.left_held - c.left_resumed, (c.left_held - c.left_resumed) * w);
    backlog.Review();
    EXPECT_EQ(flooded.resumes, 1);
    EXPECT_FALSE(backlog.HeldBack(flooded_id));
    EXPECT_EQ(quiet.resumes, 0);
    backlog.Review();
    EXPECT_EQ(flooded.resumes, 1);
  }
}

TEST(FloodBacklog, EventsTheIntakeDropsAreDoneWith) {
  EventBacklog backlog(100, 1 << 30);
  Source source;
  const auto id = source.Add(backlog, "/t");
  diagnostic_center::EventConfigMap config;
  config[17].event_id = 17;
  diagnostic_center::EventQueue inbox, center;
  for (int32_t event_id : {17, 99, 17, 18}) {
    const DiagnosticEvent e = Event(event_id, 5);
    backlog.Taken(id, e);
    inbox.events.push_back(e);
  }
  diagnostic_center::ForwardIntake(inbox, center, config, &backlog);
  EXPECT_EQ(center.events.size(), 2u);
  EXPECT_EQ(backlog.Events(), 2);
  EXPECT_EQ(backlog.Bytes(), 2 * EventBacklog::Weigh(Event(17, 5)));
}

// Publishes numbered events of one id on one topic as fast as a thread can.
class Flood {
 public:
  Flood(rclcpp::Node& node, const std::string& topic, int32_t id, size_t msg_bytes)
      : pub_(node.create_publisher<DiagnosticEvent>(topic, rclcpp::QoS(rclcpp::KeepLast(100)))) {
    thread_ = std::thread([this, id, msg_bytes] {
      DiagnosticEvent e;
      e.event_id = id;
      for (int64_t seq = 0; !stop_; ++seq) {
        e.status = static_cast<int32_t>(seq % 2);
        e.msg = std::to_string(seq);
        if (e.msg.size() < msg_bytes) e.msg.resize(msg_bytes, ' ');
        pub_->publish(e);
        published_ = seq + 1;
      }
    });
  }
  ~Flood() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool Matched() const { return pub_->get_subscription_count() > 0; }
  int64_t Published() const { return published_; }

 private:
  std::shared_ptr<rclcpp::Publisher<DiagnosticEvent>> pub_;
  std::atomic_bool stop_{false};
  std::atomic<int64_t> published_{0};
  std::thread thread_;
};

int64_t SeqOf(const DiagnosticEvent& e) { return std::stoll(e.msg); }

// A controller whose centre queue nobody drains: what it took stops at the
// bound, however long the flood goes on; once drained, it takes what its
// reader held meanwhile without a new sample, all in publishing order.
TEST(NodeFlood, AControllerStopsTakingAtTheBoundAndResumesOnceDrained) {
  const test_support::RosDomain ros(kDomain);
  auto node = std::make_shared<rclcpp::Node>("flood_ctrl");
  constexpr int kDepth = 50;
  constexpr int64_t kBound = 500;
  EventBacklog backlog(kBound, 1 << 30);
  diagnostic_center::EventConfigMap config;
  config[7].event_id = 7;
  diagnostic_center::EventQueue center;
  auto ctrl = std::make_shared<diagnostic_center::DiagModCtrl>(node, "flooded", kDepth, &center, 10,
                                                               config, &backlog);
  ctrl->StartTimer();
  rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 4);
  executor.add_node(node);
  std::thread spinner([&] { executor.spin(); });
  struct Cancel {
    rclcpp::Executor& executor;
    std::thread& spinner;
    ~Cancel() {
      executor.cancel();
      spinner.join();
    }
  } cancel{executor, spinner};

  auto publisher = std::make_shared<rclcpp::Node>("flood_pub");
  Flood flood(*publisher, "flooded", 7, 100);
  ASSERT_TRUE(test_support::WaitFor([&] { return backlog.HeldBack(0); }, milliseconds(30000)))
      << backlog.Events() << " events held, " << flood.Published() << " published";
  // Many histories' worth more: the backlog stays at the bound and one
  // take (at most a history) past it.
  const int64_t at_hold = flood.Published();
  ASSERT_TRUE(test_support::WaitFor([&] { return flood.Published() > at_hold + 50 * kDepth; },
                                    milliseconds(30000)));
  // Past the controller's timer, so what was taken reached the queue.
  ASSERT_TRUE(test_support::WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(center.mutex);
        return static_cast<int64_t>(center.events.size()) == backlog.Events();
      },
      milliseconds(10000)));
  EXPECT_LE(backlog.Events(), kBound + kDepth);
  EXPECT_TRUE(backlog.HeldBack(0));
  flood.Stop();
  const int64_t last = flood.Published() - 1;

  // Handled: the reader's history is taken without any new sample.
  std::vector<DiagnosticEvent> handled;
  auto handle = [&] {
    std::lock_guard<std::mutex> lock(center.mutex);
    int64_t bytes = 0;
    for (const DiagnosticEvent& e : center.events) bytes += EventBacklog::Weigh(e);
    backlog.Done(static_cast<int64_t>(center.events.size()), bytes);
    handled.insert(handled.end(), center.events.begin(), center.events.end());
    center.events.clear();
  };
  handle();
  backlog.Review();
  EXPECT_FALSE(backlog.HeldBack(0));
  EXPECT_TRUE(test_support::WaitFor(
      [&] {
        handle();
        return !handled.empty() && SeqOf(handled.back()) == last;
      },
      milliseconds(10000)))
      << "last taken " << (handled.empty() ? -1 : SeqOf(handled.back())) << " of " << last;
  for (size_t i = 1; i < handled.size(); ++i) {
    ASSERT_LT(SeqOf(handled[i - 1]), SeqOf(handled[i])) << "at " << i;
  }
}

// The node itself under four publishers flat out: it says it holds back,
// naming a flooded topic, keeps serving, says when the flood is over, and
// stops in time.
TEST(NodeFlood, TheNodeSaysItHoldsBackKeepsServingAndSaysWhenItIsOver) {
  const test_support::RosDomain ros(kDomain);
  test_support::TempDir dir("dc_node_test_");
  test_support::ChildProcess node(node_test::NodeOptions(
      dir, kDomain,
      {"--log-level", "WARN", "-p", "diag_event_list:=[17]", "-p", "17_description:=lidar lost"}));
  test_support::RobotPeer robot("flood_robot");
  ASSERT_TRUE(robot.WaitForNode(milliseconds(20000))) << node.Stderr();
  auto peer = std::make_shared<rclcpp::Node>("flood_peers");
  const auto& topics = test_support::ModuleTopics();
  std::vector<std::unique_ptr<Flood>> floods;
  for (size_t i = 0; i < 4; ++i) {
    floods.push_back(std::make_unique<Flood>(*peer, topics[i], 17, 3000));
  }
  ASSERT_TRUE(node.WaitForStderr("event flood: not taking from /", milliseconds(30000)))
      << node.Stderr().substr(0, 2000);
  const std::string said = node.Stderr();
  const size_t at = said.find("event flood: not taking from /");
  const std::string line = said.substr(at, said.find('\n', at) - at);
  bool names_flooded = false;
  for (size_t i = 0; i < 4; ++i) names_flooded |= line.find("/" + topics[i]) != std::string::npos;
  EXPECT_TRUE(names_flooded) << line;
  EXPECT_NE(line.find(" events wait to be handled"), std::string::npos) << line;
  // Still serving while flooded (generous on a busy machine).
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(robot.Call(milliseconds(5000)).has_value()) << "call " << i;
  }
  floods.clear();
  EXPECT_TRUE(node.WaitForStderr("event flood over: ", milliseconds(30000)));
  // The stop's time under a flood is the bench's to measure; here it only
  // has to end, also on a busy machine under a sanitizer.
  ASSERT_TRUE(node.Signal(SIGTERM));
  const std::optional<int> ended = node.WaitExit(milliseconds(60000));
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(WIFEXITED(*ended)) << test_support::DescribeWaitStatus(*ended);
  EXPECT_EQ(WEXITSTATUS(*ended), 0);
}

}  // namespace
