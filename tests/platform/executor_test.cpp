// Executor, callback groups, timers, node naming and signal handling of the ROS 2 layer.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quelvar_protocol/msg/exception_handle.hpp"
#include "quelvar_protocol/srv/diagnostic_srv.hpp"
#include "rclcpp/rclcpp.hpp"
#include "ros_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using platform_test::RosTest;
using platform_test::Spinner;
using test_support::WaitFor;
using Steady = std::chrono::steady_clock;

class ExecutorTest : public RosTest {};

// Three always-due timers in each of two exclusive groups, four threads:
// each callback counts how many of its group run with it and looks out for
// the other group's, until each group has run often, each timer has had
// its turns and the two groups have been seen at the same time.
TEST_F(ExecutorTest, ExclusiveGroupsNeverOverlapWhileDifferentGroupsRunInParallel) {
  init_on_domain(10);
  auto node = std::make_shared<rclcpp::Node>("groups");
  // The default group is one of the two exclusive groups under test.
  auto other = node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, true);
  struct Group {
    std::atomic<int> running{0};
    std::atomic<int> most_at_once{0};
    std::atomic<int> runs{0};
  };
  Group groups[2];
  std::atomic<int> per_timer[6] = {};
  std::atomic<bool> parallel{false};
  std::vector<rclcpp::TimerBase::SharedPtr> timers;
  for (int i = 0; i < 6; ++i) {
    Group* mine = &groups[i / 3];
    Group* theirs = &groups[1 - i / 3];
    timers.push_back(node->create_wall_timer(
        1ms,
        [mine, theirs, &per_timer, &parallel, i] {
          const int at_once = ++mine->running;
          int most = mine->most_at_once.load();
          while (at_once > most && !mine->most_at_once.compare_exchange_weak(most, at_once)) {
          }
          const auto until = Steady::now() + 2ms;
          while (Steady::now() < until) {
            if (theirs->running.load() > 0) parallel = true;
          }
          --mine->running;
          ++mine->runs;
          ++per_timer[i];
        },
        i < 3 ? nullptr : other));
  }
  rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 4, true);
  executor.add_node(node);
  const auto done = [&] {
    return parallel && groups[0].runs >= 20 && groups[1].runs >= 20 &&
           std::all_of(std::begin(per_timer), std::end(per_timer),
                       [](const std::atomic<int>& n) { return n >= 4; });
  };
  bool seen = false;
  {
    Spinner spinner(executor);
    // Ends early once a group overlaps itself.
    seen = WaitFor(
        [&] { return done() || groups[0].most_at_once > 1 || groups[1].most_at_once > 1; }, 60s);
  }
  for (const Group& group : groups) {
    EXPECT_EQ(group.most_at_once, 1) << "two callbacks of one exclusive group overlapped";
  }
  EXPECT_TRUE(seen && done()) << "runs per timer: " << per_timer[0] << " " << per_timer[1] << " "
                              << per_timer[2] << " " << per_timer[3] << " " << per_timer[4] << " "
                              << per_timer[5]
                              << (parallel ? "" : "; the groups never ran at the same time");
}

TEST_F(ExecutorTest, TimerFirstRunsOnePeriodAfterCreationAndSkipsMissedPeriods) {
  init_on_domain(11);
  auto node = std::make_shared<rclcpp::Node>("timers");
  std::mutex mutex;
  std::vector<Steady::time_point> calls;
  const auto created = Steady::now();
  auto timer = node->create_wall_timer(20ms, [&] {
    std::unique_lock<std::mutex> lock(mutex);
    calls.push_back(Steady::now());
    bool first = calls.size() == 1;
    lock.unlock();
    if (first)
      std::this_thread::sleep_for(90ms);  // runs until 110 ms: periods 40 to 100 are due meanwhile
  });
  rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 2);
  executor.add_node(node);
  {
    Spinner spinner(executor);
    ASSERT_TRUE(WaitFor(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          return calls.size() >= 4;
        },
        5s));
  }
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_GE(calls[0] - created, 20ms);
  EXPECT_LT(calls[0] - created, 200ms);
  // The late period runs once when the group is free again (110 ms); the
  // other missed ones are dropped instead of run in a burst, and the timer
  // keeps its original grid (120 ms, 140 ms).
  EXPECT_GE(calls[1] - created, 105ms);
  EXPECT_GE(calls[2] - created, 115ms);
  // Against the grid, not the previous call: a loaded machine may run the
  // 120 ms period late, but a burst would run the next one at once.
  EXPECT_GE(calls[3] - created, 135ms);
}

TEST_F(ExecutorTest, TimersKeepRunningWhileAnotherGroupRunsALongCallback) {
  init_on_domain(59);
  auto node = std::make_shared<rclcpp::Node>("long_callback");
  auto slow_group = node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, true);
  auto fast_group = node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, true);
  std::atomic<int> fast_runs{0};
  std::atomic<int> fast_runs_during_slow{-1};
  // Due between two runs of the fast timer, so only the slow one is ready.
  auto slow = node->create_wall_timer(
      25ms,
      [&] {
        if (fast_runs_during_slow >= 0) return;
        const int before = fast_runs;
        std::this_thread::sleep_for(300ms);
        fast_runs_during_slow = fast_runs - before;
      },
      slow_group);
  auto fast = node->create_wall_timer(
      10ms, [&] { ++fast_runs; }, fast_group);
  rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 2);
  executor.add_node(node);
  Spinner spinner(executor);
  ASSERT_TRUE(WaitFor([&] { return fast_runs_during_slow >= 0; }, 5s));
  // About 30 periods pass; a thread left waiting without a deadline would
  // run none of them.
  EXPECT_GE(fast_runs_during_slow.load(), 15);
}

TEST_F(ExecutorTest, TimersDueTogetherKeepRunningWhileOneOfThemRunsLong) {
  // Three timers in three groups fall due together. The long one blocks
  // its thread once, until each of the others has run three more times: they
  // must not wait behind it, be it the first of them to run (the rest of the
  // tick is due at once) or the last (the ones run before it are due again
  // within 20 ms). Waiting for runs, not counting them in a fixed time,
  // holds on a machine of any speed.
  struct Case {
    const char* what;
    int domain;
    size_t long_one;
  };
  for (const Case& c : {Case{"first to run is long", 40, 0}, Case{"last to run is long", 41, 2}}) {
    SCOPED_TRACE(c.what);
    init_on_domain(c.domain);
    auto node = std::make_shared<rclcpp::Node>("due_together");
    std::atomic<int> runs[3] = {};
    std::atomic<int> runs_during_long[3] = {-1, -1, -1};
    std::vector<rclcpp::CallbackGroup::SharedPtr> groups;
    std::vector<rclcpp::TimerBase::SharedPtr> timers;
    for (size_t i = 0; i < 3; ++i) {
      groups.push_back(
          node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, true));
      timers.push_back(node->create_wall_timer(
          20ms,
          [&, i] {
            ++runs[i];
            // Not the first run: by then the threads have settled into
            // one running the ticks and the other asleep.
            if (i != c.long_one || runs[i] != 3) return;
            int before[3];
            for (size_t k = 0; k < 3; ++k) before[k] = runs[k];
            WaitFor(
                [&] {
                  for (size_t k = 0; k < 3; ++k) {
                    if (k != i && runs[k] - before[k] < 3) return false;
                  }
                  return true;
                },
                10s);
            for (size_t k = 0; k < 3; ++k) runs_during_long[k] = runs[k] - before[k];
          },
          groups.back()));
    }
    {
      rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 2);
      executor.add_node(node);
      Spinner spinner(executor);
      ASSERT_TRUE(WaitFor([&] { return runs_during_long[c.long_one] >= 0; }, 20s));
    }
    // The other thread ran each of the others meanwhile.
    for (size_t k = 0; k < 3; ++k) {
      if (k != c.long_one) {
        EXPECT_GE(runs_during_long[k].load(), 3) << "timer " << k;
      }
    }
    rclcpp::shutdown();
  }
}

TEST_F(ExecutorTest, TimerDroppedByAnEarlierCallbackOfTheSameTickDoesNotRun) {
  init_on_domain(42);
  auto node = std::make_shared<rclcpp::Node>("dropped");
  auto group = node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, true);
  std::atomic_bool dropped{false}, ran_after_drop{false};
  std::atomic<int> first_runs{0};
  rclcpp::TimerBase::SharedPtr second;
  // Runs first among equals (created first); drops the other one, as an
  // object owning a timer would when destroyed.
  auto first = node->create_wall_timer(20ms, [&] {
    if (++first_runs == 1) {
      second.reset();
      dropped = true;
    }
  });
  second = node->create_wall_timer(
      20ms, [&] { ran_after_drop = ran_after_drop || dropped; }, group);
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  std::this_thread::sleep_for(30ms);  // both overdue when spinning starts: one tick
  {
    Spinner spinner(executor);
    ASSERT_TRUE(WaitFor([&] { return first_runs >= 3; }, 5s));
  }
  EXPECT_FALSE(ran_after_drop.load());
}

TEST_F(ExecutorTest, TimersDueTogetherRunInCreationOrderWhateverTheirGroups) {
  // A two-stage pipeline: "forward" hands on what "drain" consumes. Each
  // tick must run forward first, though drain's group is the older one.
  init_on_domain(43);
  auto node = std::make_shared<rclcpp::Node>("pipeline");
  auto drain_group =
      node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, true);
  auto forward_group =
      node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, true);
  std::mutex mutex;
  std::string order;
  auto forward = node->create_wall_timer(
      10ms,
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        order += 'F';
      },
      forward_group);
  auto drain = node->create_wall_timer(
      10ms,
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        order += 'D';
      },
      drain_group);
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  std::this_thread::sleep_for(25ms);  // both overdue when spinning starts
  {
    Spinner spinner(executor);
    ASSERT_TRUE(WaitFor(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          return order.size() >= 10;
        },
        5s));
  }
  // A stalled machine may make either skip a period, but drain never gets
  // ahead of forward.
  std::lock_guard<std::mutex> lock(mutex);
  int lead = 0;
  for (char c : order) {
    lead += c == 'F' ? 1 : -1;
    ASSERT_GE(lead, 0) << order;
  }
}

// Sends this process's stderr to a file while it lives.
class StderrToFile {
 public:
  StderrToFile()
      : path_(testing::TempDir() + "executor_test_stderr_" + std::to_string(::getpid())) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    std::remove(path_.c_str());
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  std::string path_;
  int saved_;
};

TEST_F(ExecutorTest, LinesLoggedInACallbackReachTheConsoleWhenItReturnsInLoggingOrder) {
  init_on_domain(44);
  auto node = std::make_shared<rclcpp::Node>("console");
  StderrToFile err;
  std::atomic<int> step{0};
  auto timer = node->create_wall_timer(5ms, [&] {
    if (step != 0) return;
    RCLCPP_INFO(node->get_logger(), "callback line 1");
    step = 1;
    WaitFor([&] { return step == 2; }, 5s);
    RCLCPP_INFO(node->get_logger(), "callback line 2");
  });
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  Spinner spinner(executor);
  ASSERT_TRUE(WaitFor([&] { return step == 1; }, 5s));
  RCLCPP_INFO(node->get_logger(), "outside line");
  step = 2;
  // Written while spinning goes on, not only when it stops.
  ASSERT_TRUE(WaitFor([&] { return err.text().find("callback line 2") != std::string::npos; }, 5s));
  const std::string out = err.text();
  EXPECT_LT(out.find("callback line 1"), out.find("outside line")) << out;
  EXPECT_LT(out.find("outside line"), out.find("callback line 2")) << out;
}

// Errors are not held back with the other lines of a callback: the process
// may be about to end.
TEST_F(ExecutorTest, AnErrorLoggedInACallbackIsOnTheConsoleBeforeItReturns) {
  init_on_domain(47);
  auto node = std::make_shared<rclcpp::Node>("console_error");
  StderrToFile err;
  std::atomic<int> seen_inside{-1};
  auto timer = node->create_wall_timer(5ms, [&] {
    if (seen_inside != -1) return;
    const size_t before = err.text().size();
    RCLCPP_WARN(node->get_logger(), "warning in the callback");
    // Only a writer asleep shows that the error wakes it: when the warning
    // goes out meanwhile, the round proves nothing and comes again.
    std::this_thread::sleep_for(200ms);
    if (err.text().size() != before) return;
    RCLCPP_ERROR(node->get_logger(), "error in the callback");
    seen_inside = WaitFor(
        [&] { return err.text().find("error in the callback") != std::string::npos; }, 3000ms);
  });
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  Spinner spinner(executor);
  ASSERT_TRUE(WaitFor([&] { return seen_inside != -1; }, 15000ms));
  EXPECT_EQ(seen_inside, 1) << err.text();
  const std::string out = err.text();
  EXPECT_LT(out.find("warning in the callback"), out.find("error in the callback")) << out;
}

TEST_F(ExecutorTest, TimerPeriodIsCheckedLikeRclcpp) {
  init_on_domain(12);
  auto node = std::make_shared<rclcpp::Node>("periods");
  auto noop = [] {};
  const std::string negative = "timer period cannot be negative";
  const std::string too_large = "timer period must be less than std::chrono::nanoseconds::max()";
  struct Case {
    const char* what;
    std::function<void()> create;
    std::string error;  // empty: accepted
  };
  const int64_t max_seconds = std::numeric_limits<int64_t>::max() / 1000000000;
  std::vector<Case> cases = {
      {"-1 ns", [&] { node->create_wall_timer(std::chrono::nanoseconds(-1), noop); }, negative},
      {"-1 s", [&] { node->create_wall_timer(std::chrono::seconds(-1), noop); }, negative},
      {"0 ms", [&] { node->create_wall_timer(0ms, noop); }, ""},
      {"max ns", [&] { node->create_wall_timer(std::chrono::nanoseconds::max(), noop); },
       too_large},
      {"max s + 1", [&] { node->create_wall_timer(std::chrono::seconds(max_seconds + 1), noop); },
       too_large},
      {"huge ms",
       [&] {
         node->create_wall_timer(std::chrono::milliseconds(std::numeric_limits<int64_t>::max()),
                                 noop);
       },
       too_large},
      {"max s - 1", [&] { node->create_wall_timer(std::chrono::seconds(max_seconds - 1), noop); },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error.empty()) {
      EXPECT_NO_THROW(c.create());
    } else {
      try {
        c.create();
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), c.error);
      }
    }
  }
}

TEST_F(ExecutorTest, ReadyZeroPeriodTimerDoesNotStarveOtherCallbacksOfItsGroup) {
  init_on_domain(13);
  auto node = std::make_shared<rclcpp::Node>("starve");
  std::atomic<int> zero_runs{0}, other_runs{0}, messages{0};
  auto always = node->create_wall_timer(0ms, [&] { ++zero_runs; });
  auto other = node->create_wall_timer(5ms, [&] { ++other_runs; });
  auto sub = node->create_subscription<quelvar_protocol::msg::ExceptionHandle>(
      "starve_topic", 10, [&](quelvar_protocol::msg::ExceptionHandle::SharedPtr) { ++messages; });
  auto pub = node->create_publisher<quelvar_protocol::msg::ExceptionHandle>("starve_topic", 10);
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  Spinner spinner(executor);
  ASSERT_TRUE(WaitFor([&] { return pub->get_subscription_count() > 0; }, 5s));
  for (int i = 0; i < 5; ++i) pub->publish(quelvar_protocol::msg::ExceptionHandle());
  EXPECT_TRUE(WaitFor([&] { return other_runs >= 10 && messages == 5; }, 3000ms))
      << "other timer ran " << other_runs << " times, " << messages << " messages";
  EXPECT_GT(zero_runs.load(), 100);
}

TEST_F(ExecutorTest, CallbacksRunOnlyWhileSpinningAndLateGroupsAreServed) {
  init_on_domain(14);
  auto node = std::make_shared<rclcpp::Node>("late");
  rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 4);
  executor.add_node(node);
  // Created after the node joined the executor.
  auto group = node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, true);
  std::atomic<int> runs{0};
  auto timer = node->create_wall_timer(
      1ms, [&] { ++runs; }, group);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs.load(), 0) << "a callback ran outside spin";

  std::thread spin_thread([&] { executor.spin(); });
  EXPECT_TRUE(WaitFor([&] { return runs > 3; }, 5s));
  // A timer created while spinning is served too.
  std::atomic<int> later_runs{0};
  auto later = node->create_wall_timer(
      1ms, [&] { ++later_runs; }, group);
  EXPECT_TRUE(WaitFor([&] { return later_runs > 3; }, 5s));
  rclcpp::shutdown();
  std::atomic_bool joined{false};
  std::thread joiner([&] {
    spin_thread.join();
    joined = true;
  });
  EXPECT_TRUE(WaitFor([&] { return joined.load(); }, 3000ms))
      << "spin did not return after shutdown";
  joiner.join();
}

TEST_F(ExecutorTest, NodeJoinsOnlyOneExecutor) {
  init_on_domain(15);
  auto node = std::make_shared<rclcpp::Node>("twice");
  rclcpp::executors::MultiThreadedExecutor a, b;
  a.add_node(node);
  EXPECT_THROW(b.add_node(node), std::runtime_error);
}

TEST_F(ExecutorTest, ExceptionFromCallbackLeavesSpin) {
  init_on_domain(16);
  auto node = std::make_shared<rclcpp::Node>("thrower");
  auto timer = node->create_wall_timer(1ms, [] { throw std::runtime_error("callback failed"); });
  rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 4);
  executor.add_node(node);
  try {
    executor.spin();
    ADD_FAILURE() << "spin returned normally";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "callback failed");
  }
}

// Work that throws once while being claimed (as taking or converting a
// sample may when an allocation fails) and, once AllowSecond is called,
// once while running. Until then a second claim finds nothing: another
// thread may look for work while the first claim's exception is on its way
// out of spin().
class ThrowsInClaimThenInExecute : public rclcpp::detail::Executable {
 public:
  bool maybe_ready(int64_t) const override { return claims_.load() < allowed_.load(); }
  bool claim(int64_t, std::shared_ptr<void>&) override {
    int claimed = claims_.load();
    do {
      if (claimed >= allowed_.load()) return false;
    } while (!claims_.compare_exchange_weak(claimed, claimed + 1));
    if (claimed == 0) throw std::bad_alloc();
    return true;
  }
  void execute(std::shared_ptr<void>&) override { throw std::runtime_error("callback failed"); }
  void AllowSecond() { allowed_.store(2); }

 private:
  std::atomic<int> claims_{0};
  std::atomic<int> allowed_{1};
};

TEST_F(ExecutorTest, ExclusiveGroupServesAgainAfterItsWorkThrew) {
  init_on_domain(53);
  auto node = std::make_shared<rclcpp::Node>("work_thrower");
  auto group = node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, true);
  auto thrower = std::make_shared<ThrowsInClaimThenInExecute>();
  group->add_executable(thrower);
  std::atomic<int> ticks{0};
  auto timer = node->create_wall_timer(
      1ms, [&ticks] { ++ticks; }, group);
  rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 2);
  executor.add_node(node);
  EXPECT_THROW(executor.spin(), std::bad_alloc);
  // Taken for good, the group would let the next spin() run nothing, for ever.
  ASSERT_TRUE(group->can_be_taken_from().load()) << "left taken by the claim";
  thrower->AllowSecond();
  EXPECT_THROW(executor.spin(), std::runtime_error);
  EXPECT_TRUE(group->can_be_taken_from().load()) << "left taken by the callback";
  const int before = ticks.load();
  Spinner spinner(executor);
  EXPECT_TRUE(WaitFor([&] { return ticks.load() > before; }, 5s)) << "the group stayed taken";
}

double process_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

TEST_F(ExecutorTest, IdleThreadsSleepInsteadOfPolling) {
  init_on_domain(17);
  auto node = std::make_shared<rclcpp::Node>("idle");
  auto timer = node->create_wall_timer(10s, [] {});
  auto sub = node->create_subscription<quelvar_protocol::msg::ExceptionHandle>(
      "idle_topic", 10, [](quelvar_protocol::msg::ExceptionHandle::SharedPtr) {});
  rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 4);
  executor.add_node(node);
  Spinner spinner(executor);
  std::this_thread::sleep_for(100ms);
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(process_cpu_seconds() - before, 0.05) << "idle executor threads use the CPU";
}

TEST_F(ExecutorTest, CommandLineRenamesTheNodeAndNamesResolveAgainstIt) {
  ::setenv("ROS_DOMAIN_ID", "19", 1);
  ::setenv("ROS_LOCALHOST_ONLY", "1", 1);
  const char* argv[] = {
      "prog", "--ros-args", "-r", "original:__node:=renamed", "-r", "original:__ns:=/robot",
      "-p",   "period:=7"};
  rclcpp::init(8, argv);
  auto node = std::make_shared<rclcpp::Node>("original");
  EXPECT_STREQ(node->get_name(), "renamed");
  EXPECT_STREQ(node->get_namespace(), "/robot");
  EXPECT_EQ(node->get_fully_qualified_name(), "/robot/renamed");
  EXPECT_STREQ(node->get_logger().get_name(), "robot.renamed");
  EXPECT_EQ(node->declare_parameter("period", 10), 7);
  auto base = node->get_node_base_interface();
  EXPECT_EQ(base->resolve_topic_or_service_name("events", false), "/robot/events");
  EXPECT_EQ(base->resolve_topic_or_service_name("~/private", false), "/robot/renamed/private");
  EXPECT_EQ(base->resolve_topic_or_service_name("/absolute", true), "/absolute");
  for (const char* bad : {"", "a//b", "1abc", "a b", "trailing/"}) {
    EXPECT_THROW(base->resolve_topic_or_service_name(bad, false), std::invalid_argument) << bad;
  }
  EXPECT_THROW(std::make_shared<rclcpp::Node>("bad-name"), std::invalid_argument);
  // ROS time is the system time.
  const int64_t system_now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  EXPECT_NEAR(static_cast<double>(node->now().nanoseconds()), static_cast<double>(system_now), 1e8);
  builtin_interfaces::msg::Time stamp = rclcpp::Time(1500000000123456789LL);
  EXPECT_EQ(stamp.sec, 1500000000);
  EXPECT_EQ(stamp.nanosec, 123456789u);
}

// rmw's length limits, applied where rcl applies them: a name at its limit
// is taken, one character more is refused in one line that shows a long
// name by its start and length.
TEST_F(ExecutorTest, NamesPastRmwLimitsAreRefusedWhenNodesAndEndpointsAreMade) {
  init_on_domain(30);
  using Event = quelvar_protocol::msg::ExceptionHandle;
  using Srv = quelvar_protocol::srv::DiagnosticSrv;
  auto node = std::make_shared<rclcpp::Node>("limits");
  const auto n = [](size_t count) { return std::string(count, 'n'); };
  const auto start_of = [](size_t count) {
    return std::string(64, 'n') + "... (" + std::to_string(count) + " characters)'";
  };
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string error;  // empty: made
  };
  const std::vector<Case> cases = {
      {"node name of 255", [&] { rclcpp::Node(n(255)); }, ""},
      {"node name of 256", [&] { rclcpp::Node(n(256)); },
       "invalid node name '" + start_of(256) + ": longer than 255 characters"},
      {"namespace of 245", [&] { rclcpp::Node("node", "/" + n(244)); }, ""},
      {"namespace of 246", [&] { rclcpp::Node("node", "/" + n(245)); },
       "invalid namespace '/" + n(245) + "': longer than 245 characters"},
      {"namespace of 65,500", [&] { rclcpp::Node("node", "/" + n(65499)); },
       "invalid namespace '/" + start_of(65500).substr(1) + ": longer than 245 characters"},
      {"topic of 247", [&] { node->create_publisher<Event>(n(246), 10); }, ""},
      {"topic of 248",
       [&] { node->create_subscription<Event>(n(247), 10, [](Event::SharedPtr) {}); },
       "invalid topic name '" + n(247) + "': fully qualified name longer than 247 characters"},
      {"private topic of 248", [&] { node->create_publisher<Event>("~/" + n(240), 10); },
       "invalid topic name '~/" + n(240) + "': fully qualified name longer than 247 characters"},
      {"service of 247", [&] { node->create_client<Srv>("/" + n(246)); }, ""},
      {"service of 248",
       [&] {
         node->create_service<Srv>(
             n(247), [](std::shared_ptr<Srv::Request>, std::shared_ptr<Srv::Response>) {});
       },
       "invalid service name '" + n(247) + "': fully qualified name longer than 247 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error.empty()) {
      EXPECT_NO_THROW(c.make());
      continue;
    }
    try {
      c.make();
      ADD_FAILURE() << "made";
    } catch (const rclcpp::exceptions::NameValidationError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

// One rule for node names and for each token of a namespace, topic or
// service name: [A-Za-z_][A-Za-z0-9_]*.
TEST_F(ExecutorTest, NodeNamesAndNameTokensFollowOneRule) {
  init_on_domain(56);
  using Event = quelvar_protocol::msg::ExceptionHandle;
  auto node = std::make_shared<rclcpp::Node>("tokens");
  const std::string bad = "': must be alphanumeric or '_' and not start with a digit";
  const std::string bad_token = "': tokens must be alphanumeric or '_' and not start with a digit";
  struct Case {
    std::string name;
    bool good;
  };
  for (const Case& c : {Case{"_a1", true}, Case{"A_b", true}, Case{"1a", false}, Case{"a-b", false},
                        Case{"a.b", false}, Case{"", false}}) {
    SCOPED_TRACE("'" + c.name + "'");
    const std::string topic = "/ns/" + c.name + "/t";
    if (c.good) {
      EXPECT_NO_THROW(rclcpp::Node{c.name});
      EXPECT_NO_THROW(rclcpp::Node("node", "/" + c.name));
      EXPECT_NO_THROW(node->create_publisher<Event>(topic, 10));
      continue;
    }
    try {
      rclcpp::Node{c.name};
      ADD_FAILURE() << "node made";
    } catch (const rclcpp::exceptions::NameValidationError& e) {
      EXPECT_EQ(e.what(), "invalid node name '" + c.name + bad);
    }
    try {
      node->create_publisher<Event>(topic, 10);
      ADD_FAILURE() << "publisher made";
    } catch (const rclcpp::exceptions::NameValidationError& e) {
      EXPECT_EQ(e.what(), "invalid topic name '" + topic + bad_token);
    }
  }
}

TEST_F(ExecutorTest, DomainIdComesFromTheEnvironment) {
  ::setenv("ROS_LOCALHOST_ONLY", "1", 1);
  struct Case {
    const char* value;
    bool accepted;
  };
  // strtoul with base 0, as rmw reads it; Cyclone has no ports above 232.
  for (const Case& c : {Case{"0x1b", true}, Case{"052", true}, Case{"abc", false},
                        Case{"-1", false}, Case{"233", false}, Case{"12x", false}}) {
    ::setenv("ROS_DOMAIN_ID", c.value, 1);
    const char* argv[] = {"prog"};
    rclcpp::init(1, argv);
    if (c.accepted) {
      EXPECT_NO_THROW(std::make_shared<rclcpp::Node>("domain")) << c.value;
    } else {
      try {
        std::make_shared<rclcpp::Node>("domain");
        ADD_FAILURE() << "accepted " << c.value;
      } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr(std::string("ROS_DOMAIN_ID '") + c.value + "'"));
      }
    }
    rclcpp::shutdown();
  }
}

std::atomic<int> g_program_handler_calls{0};
void program_handler(int) { ++g_program_handler_calls; }

TEST_F(ExecutorTest, SignalShutsTheContextDownUntilTheProgramInstallsItsOwnHandler) {
  init_on_domain(18);
  auto node = std::make_shared<rclcpp::Node>("signals");
  rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 2);
  executor.add_node(node);

  // A handler the program installs replaces the layer's.
  auto previous = ::signal(SIGTERM, program_handler);
  ::raise(SIGTERM);
  EXPECT_EQ(g_program_handler_calls.load(), 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(rclcpp::ok());
  ::signal(SIGTERM, previous);

  // The layer's handler: spin returns once the signal shut the context down.
  std::atomic_bool returned{false};
  std::thread spin_thread([&] {
    executor.spin();
    returned = true;
  });
  ::raise(SIGINT);
  EXPECT_TRUE(WaitFor([&] { return returned.load(); }, 3000ms));
  EXPECT_FALSE(rclcpp::ok());
  spin_thread.join();
}

}  // namespace
