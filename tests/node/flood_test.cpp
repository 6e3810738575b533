// A flood of events: past the backlog's bounds a subscription stops taking,
// so what the node cannot handle stays in (and is cut by) the middleware's
// keep-last history, nothing it took is dropped or reordered, and taking
// resumes once handling has caught up.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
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

// The WARN lines logged while it lives.
class WarnCapture {
 public:
  WarnCapture() {
    previous_ = rclcpp::detail::set_log_output_handler(
        [this](const rclcpp::detail::LogLocation&, int severity, const std::string&, long long,
               const std::string& message, const std::string&) {
          if (severity != rclcpp::detail::LOG_SEVERITY_WARN) return;
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(message);
        });
  }
  ~WarnCapture() { rclcpp::detail::set_log_output_handler(previous_); }
  WarnCapture(const WarnCapture&) = delete;
  WarnCapture& operator=(const WarnCapture&) = delete;
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  rclcpp::detail::LogOutputHandler previous_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Holding back is said at most once a second, naming every topic held back
// since the last line; the flood's end once, kQuiet after the last hold.
TEST(FloodBacklog, HoldingBackIsSaidAtMostOnceASecond) {
  EventBacklog::Clock::time_point now{std::chrono::hours(1)};
  EventBacklog backlog(4, int64_t{1} << 40, [&] { return now; });
  Source a, b;
  const auto a_id = a.Add(backlog, "/a");
  const auto b_id = b.Add(backlog, "/b");
  const DiagnosticEvent e = Event(7, 0);
  const int64_t w = EventBacklog::Weigh(e);
  WarnCapture warns;
  auto flood_and_drain = [&](EventBacklog::SourceId id) {
    for (int i = 0; i < 5; ++i) backlog.Taken(id, e);
    backlog.Done(5, 5 * w);
    backlog.Review(now);
  };
  flood_and_drain(a_id);
  ASSERT_EQ(warns.Lines().size(), 1u);
  EXPECT_EQ(warns.Lines()[0], "event flood: not taking from /a while 5 events wait to be handled");
  // Held back again and again within the second: not said.
  for (int i = 0; i < 9; ++i) {
    now += milliseconds(100);
    flood_and_drain(i % 2 ? a_id : b_id);
  }
  EXPECT_EQ(a.pauses, 5);
  EXPECT_EQ(b.pauses, 5);
  EXPECT_EQ(warns.Lines().size(), 1u);
  // A second after the last line: said, with both topics held since.
  now += milliseconds(100);
  flood_and_drain(a_id);
  ASSERT_EQ(warns.Lines().size(), 2u);
  EXPECT_EQ(warns.Lines()[1],
            "event flood: not taking from /a, /b while 5 events wait to be handled");
  now += EventBacklog::kQuiet - milliseconds(1);
  backlog.Review(now);
  EXPECT_EQ(warns.Lines().size(), 2u);
  now += milliseconds(1);
  backlog.Review(now);
  backlog.Review(now + std::chrono::seconds(10));
  ASSERT_EQ(warns.Lines().size(), 3u);
  EXPECT_EQ(warns.Lines()[2], "event flood over: every topic taken from for 5 s");
}

// The node's road in simulated time, 1 ms steps: topics with keep-last
// histories of depth 100, taken from whenever not held back (up to one
// history a step); the handling takes everything taken at its 10 ms tick
// and is busy for that batch at `pace`, so the next batch accumulates
// meanwhile; a late tick runs at once and the next on the period. Each
// second the handling's timer may be held up for `stall_ms` (a busy
// machine, a slow write): at a rate near the pace, the batches that follow
// take long to shrink again.
struct Road {
  int topics;
  double rate;  // events/s over all topics
  int burst;    // events per topic every 50 ms, spread over 10 ms; 0: evenly
  double pace;  // events the handling does per second of work
  int stall_ms;
};

struct RoadResult {
  int64_t lost = 0;
  int pauses = 0;
  int64_t max_backlog = 0;  // once the first guess is handled (past the first 4 s)
  int64_t bound_events = 0;
};

RoadResult Drive(const Road& road, double seconds) {
  constexpr int64_t kDepth = 100;
  const auto t0 = EventBacklog::Clock::time_point{std::chrono::hours(1)};
  auto now = t0;
  EventBacklog backlog(EventBacklog::kPaced, EventBacklog::kDefaultBoundBytes, [&] { return now; });
  std::vector<Source> sources(static_cast<size_t>(road.topics));
  std::vector<EventBacklog::SourceId> ids;
  for (int t = 0; t < road.topics; ++t) {
    ids.push_back(sources[static_cast<size_t>(t)].Add(backlog, "/t" + std::to_string(t)));
  }
  std::vector<int64_t> history(static_cast<size_t>(road.topics), 0);
  std::vector<double> due(static_cast<size_t>(road.topics), 0);
  const DiagnosticEvent e = Event(7, 10);
  const int64_t w = EventBacklog::Weigh(e);
  RoadResult r;
  int64_t waiting = 0;  // taken, not yet in a batch
  int64_t batch = 0;    // being handled
  auto busy_until = t0;
  auto batch_start = t0;
  auto next_tick = t0 + milliseconds(10);
  const int64_t steps = static_cast<int64_t>(seconds * 1000);
  for (int64_t ms = 0; ms < steps; ++ms) {
    now = t0 + milliseconds(ms);
    for (size_t t = 0; t < history.size(); ++t) {
      if (road.burst == 0) {
        due[t] += road.rate / road.topics / 1000.0;
      } else if (ms % 50 < 10) {
        due[t] += road.burst / 10.0;
      }
      for (; due[t] >= 1; due[t] -= 1) {
        if (history[t] == kDepth) ++r.lost;  // keep-last drops the oldest
        history[t] = std::min(history[t] + 1, kDepth);
      }
      if (backlog.HeldBack(ids[t])) continue;
      // One claim: its rest arrives after a pause.
      for (; history[t] > 0; --history[t]) {
        backlog.Taken(ids[t], e);
        ++waiting;
      }
    }
    if (batch > 0 && now >= busy_until) {
      backlog.Handled(batch, batch * w, busy_until - batch_start);
      batch = 0;
      backlog.Review(now);
    }
    // Past the first half second: until the first batch is handled, the
    // bound is a guess.
    const bool stalled = ms >= 500 && (ms - 500) % 1000 < road.stall_ms;
    if (batch == 0 && now >= next_tick && !stalled) {
      while (next_tick <= now) next_tick += milliseconds(10);
      batch = waiting;
      waiting = 0;
      batch_start = now;
      busy_until = now + std::chrono::duration_cast<EventBacklog::Clock::duration>(
                             std::chrono::duration<double>(static_cast<double>(batch) / road.pace));
      if (batch == 0) backlog.Review(now);
    }
    if (ms >= 4000) r.max_backlog = std::max(r.max_backlog, backlog.Events());
  }
  for (const Source& s : sources) r.pauses += s.pauses;
  r.bound_events = backlog.BoundEvents();
  return r;
}

// Below a flood nothing is held back, whatever the rate the handling holds
// and however it is spread over topics or bunched in bursts: the bound is
// a time's worth of the handling's own pace, not a count. A flood is held
// back, and what it leaves to handle (at a stop too) is about kBoundTime's
// worth, on a fast or a slow machine.
TEST(FloodBacklog, TheBoundIsATimesWorthOfTheHandlingsPace) {
  struct Case {
    const char* what;
    Road road;
    bool flood;
  };
  const double bound_s = std::chrono::duration<double>(EventBacklog::kBoundTime).count();
  for (const Case& c : {
           Case{"50,000/s over 8 topics, handled at 52,000/s", {8, 50000, 0, 52000, 0}, false},
           Case{"50,000/s over 8 topics, handled at 60,000/s, held up 150 ms a second",
                {8, 50000, 0, 60000, 150},
                false},
           Case{"50,000/s over 12 topics, handled at 60,000/s, held up 150 ms a second",
                {12, 50000, 0, 60000, 150},
                false},
           Case{"bursts of 300 a topic every 50 ms over 8 topics, handled at 60,000/s, held up "
                "150 ms a second",
                {8, 0, 300, 60000, 150},
                false},
           Case{"15,000/s over 8 topics on a slow machine (20,000/s), held up 150 ms a second",
                {8, 15000, 0, 20000, 150},
                false},
           Case{"8 topics flat out, handled at 50,000/s", {8, 400000, 0, 50000, 0}, true},
           Case{"4 topics flat out on a slow machine (4,000/s)", {4, 100000, 0, 4000, 0}, true},
       }) {
    SCOPED_TRACE(c.what);
    const RoadResult r = Drive(c.road, 8);
    if (!c.flood) {
      EXPECT_EQ(r.pauses, 0);
      EXPECT_EQ(r.lost, 0);
      continue;
    }
    EXPECT_GT(r.pauses, 0);
    EXPECT_NEAR(static_cast<double>(r.bound_events),
                std::max<double>(EventBacklog::kMinBoundEvents, c.road.pace * bound_s),
                c.road.pace * bound_s * 0.05);
    // A claim of each topic's history past the bound at most; a stop then
    // handles about kBoundTime's worth.
    EXPECT_LE(r.max_backlog, r.bound_events + c.road.topics * 100);
    EXPECT_LE(static_cast<double>(r.max_backlog) / c.road.pace, bound_s + 0.15);
  }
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
  // A stop's take leaves a topic held back alone.
  const int64_t held = backlog.Events();
  EXPECT_FALSE(ctrl->TakeOneReceived());
  EXPECT_EQ(backlog.Events(), held);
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

// A callback that pauses its subscription ends the take within a few
// messages, not the history its reader held: past the backlog's bound a
// flood of large texts is not taken a history at a time.
TEST(NodeFlood, ACallbackThatPausesItsSubscriptionEndsTheTakeWithinAFewMessages) {
  const test_support::RosDomain ros(kDomain);
  constexpr int kHeld = 50;
  auto node = std::make_shared<rclcpp::Node>("pause_take");
  auto group = node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, true);
  rclcpp::SubscriptionOptions options;
  options.callback_group = group;
  std::atomic<int> handed{0};
  std::shared_ptr<rclcpp::Subscription<DiagnosticEvent>> sub;
  sub = node->create_subscription<DiagnosticEvent>(
      "paused", rclcpp::QoS(rclcpp::KeepLast(100)),
      [&](std::shared_ptr<DiagnosticEvent>) {
        ++handed;
        sub->pause_taking();
      },
      options);
  // Another node's reader shows when the samples have arrived.
  auto probe_node = std::make_shared<rclcpp::Node>("pause_probe");
  std::atomic<int> probed{0};
  auto probe = probe_node->create_subscription<DiagnosticEvent>(
      "paused", rclcpp::QoS(rclcpp::KeepLast(100)),
      [&](std::shared_ptr<DiagnosticEvent>) { ++probed; });
  rclcpp::executors::MultiThreadedExecutor probe_executor(rclcpp::ExecutorOptions(), 1);
  probe_executor.add_node(probe_node);
  std::thread probe_spinner([&] { probe_executor.spin(); });
  auto pub =
      probe_node->create_publisher<DiagnosticEvent>("paused", rclcpp::QoS(rclcpp::KeepLast(100)));
  const bool matched = test_support::WaitFor([&] { return pub->get_subscription_count() >= 2; },
                                             milliseconds(10000));
  for (int i = 0; matched && i < kHeld; ++i) pub->publish(Event(7, 10));
  const bool arrived = test_support::WaitFor([&] { return probed == kHeld; }, milliseconds(10000));
  probe_executor.cancel();
  probe_spinner.join();
  ASSERT_TRUE(matched);
  ASSERT_TRUE(arrived) << probed;

  // A timer of the same exclusive group runs once the take has ended.
  std::atomic_bool ended{false};
  auto timer = node->create_wall_timer(
      milliseconds(1), [&] { ended = ended || handed > 0; }, group);
  rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 2);
  executor.add_node(node);
  std::thread spinner([&] { executor.spin(); });
  EXPECT_TRUE(test_support::WaitFor([&] { return ended.load(); }, milliseconds(10000)));
  executor.cancel();
  spinner.join();
  EXPECT_GE(handed, 1);
  EXPECT_LE(handed, 8) << "of " << kHeld << " held";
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
