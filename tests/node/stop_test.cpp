// SIGTERM while publishers keep flooding the node's topics: the stop takes
// what the subscriptions' readers hold and ends, however long the flood
// goes on, with memory bounded by their histories; what was acknowledged
// before the flood is still recorded.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "diagnostic_center/topic_subscriber.h"
#include "node_options.h"
#include "robot_peer.h"
#include "temp_dir.h"
#include "wait.h"

namespace {

using std::chrono::milliseconds;
using Event = quelvar_protocol::msg::DiagnosticEvent;

constexpr int kDomain = 68;

// The stop's own work is bounded by the histories, and nothing taken needs
// writing but one line: the node's main thread, which does it, needs well
// under a second of CPU time (measured: 20-250 ms, with 16 busy processes
// beside it too). How long that takes on the clock is up to whatever else
// runs on the node's one processor (up to 43 s seen on a loaded machine),
// so the clock's limit is only there for a stop that never ends. A take
// that does not stop at the histories goes on as long as the flood
// outruns it, using CPU time and memory without bound (on that loaded
// machine it passed one of the limits within 11-28 s).
#ifdef DC_SANITIZED
constexpr auto kStopCpuLimit = std::chrono::seconds(10);
constexpr long kGrowthLimitKb = 320 * 1024;  // the allocator's quarantine
#else
constexpr auto kStopCpuLimit = std::chrono::seconds(1);
// Twelve histories of up to 1000 events of 3 KB, a copy of each taken, and
// the allocator's slack.
constexpr long kGrowthLimitKb = 128 * 1024;
#endif
constexpr auto kStopClockLimit = std::chrono::seconds(100);

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); 0 when the
// process has gone.
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return 0;
}

// CPU time (user and system) that thread `tid` of process `pid` has used;
// nothing once it has gone.
std::optional<std::chrono::milliseconds> ThreadCpu(pid_t pid, pid_t tid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  std::string text;
  if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) return std::nullopt;
  // After the command's ")": the state (field 3) ... utime (14), stime (15).
  std::istringstream fields(text.substr(text.rfind(')') + 1));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;
  long long user = 0;
  long long system = 0;
  if (!(fields >> user >> system)) return std::nullopt;
  static const long kTicksPerSecond = ::sysconf(_SC_CLK_TCK);
  return std::chrono::milliseconds((user + system) * 1000 / kTicksPerSecond);
}

// Loads the node as a busy machine would: every thread of it on one
// processor, and the main thread, which makes the final take, at a low
// priority, so that the middleware's receive thread outruns it. Not in
// instrumented builds, where the take alone is many times slower.
[[maybe_unused]] void Squeeze(pid_t pid) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ::sched_setaffinity(std::stoi(task.path().filename().string()), sizeof one, &one);
  }
  // The main thread only: its thread id is the process id.
  ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 10), 0);
}

// Events of an id the node does not handle, 3 KB each, published on one
// topic as fast as a thread of its own can, until the object goes.
class Flood {
 public:
  Flood(rclcpp::Node& node, const std::string& topic)
      : pub_(node.create_publisher<Event>(topic, rclcpp::QoS(rclcpp::KeepLast(100)))) {
    thread_ = std::thread([this] {
      Event event;
      event.event_id = 99;
      event.status = 1;
      event.msg.assign(3000, 'f');
      while (!stop_) {
        pub_->publish(event);
        ++published_;
      }
    });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  bool Matched() const { return pub_->get_subscription_count() > 0; }
  long Published() const { return published_; }

 private:
  std::shared_ptr<rclcpp::Publisher<Event>> pub_;
  std::atomic_bool stop_{false};
  std::atomic_long published_{0};
  std::thread thread_;
};

// A subscriber whose callback takes a millisecond, which any flood outpaces.
class SlowSubscriber : public diagnostic_center::TopicSubBase<Event> {
 public:
  using TopicSubBase::TopicSubBase;
  void subCallBack(std::shared_ptr<Event> /*msg*/) override {
    ++taken;
    std::this_thread::sleep_for(milliseconds(1));
  }
  std::atomic<size_t> taken{0};
};

// The final take ends after one history's worth while the flood goes on,
// however slowly it hands messages on.
TEST(NodeStop, TheFinalTakeTakesAtMostOneHistoryWhilePublishersFlood) {
  const test_support::RosDomain ros(kDomain);
  auto node = std::make_shared<rclcpp::Node>("final_take");
  constexpr int kDepth = 50;
  SlowSubscriber sub(
      node, node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, true),
      "flooded", kDepth);
  auto flood = std::make_unique<Flood>(*node, "flooded");
  ASSERT_TRUE(
      test_support::WaitFor([&] { return flood->Published() > 10 * kDepth; }, milliseconds(10000)));
  std::atomic_bool returned{false};
  std::thread take([&] {
    sub.TakeReceived();
    returned = true;
  });
  const bool in_time = test_support::WaitFor([&] { return returned.load(); }, milliseconds(5000));
  flood.reset();
  take.join();
  EXPECT_TRUE(in_time) << sub.taken << " taken in 5 s";
  EXPECT_EQ(sub.taken, static_cast<size_t>(kDepth));
}

TEST(NodeStop, SigtermUnderAFloodEndsSoonWithMemoryBoundedByTheHistories) {
  const test_support::RosDomain ros(kDomain);
  auto robot = std::make_shared<rclcpp::Node>("flood");
  const std::vector<std::string>& topics = test_support::ModuleTopics();
  struct Case {
    const char* what;
    std::vector<std::string> ros_args;
  };
  for (const Case& c :
       {Case{"default history", {}}, Case{"history of 1000", {"-p", "diag_keep_his:=1000"}}}) {
    SCOPED_TRACE(c.what);
    test_support::TempDir dir("dc_node_test_");
    std::vector<std::string> args{"-p", "diag_event_list:=[17]",
                                  "-p", "17_description:=lidar lost",
                                  "-p", "fault_record_refresh_space:=100"};
    args.insert(args.end(), c.ros_args.begin(), c.ros_args.end());
    test_support::ChildProcess node(node_test::NodeOptions(dir, kDomain, args));
    {
      // On a topic of its own: a flooded history would push it out.
      auto pub = robot->create_publisher<Event>(topics[4], rclcpp::QoS(rclcpp::KeepLast(10)));
      ASSERT_TRUE(test_support::WaitFor([&] { return pub->get_subscription_count() > 0; },
                                        milliseconds(15000)))
          << node.Stderr();
      Event raise;
      raise.event_id = 17;
      raise.status = 1;
      raise.header.stamp.sec = 1797169802;
      pub->publish(raise);
    }
    ASSERT_TRUE(node.WaitForStderr("receive failure event : 17", milliseconds(10000)))
        << node.Stderr();

    // Two publishers on each of four topics.
    std::vector<std::unique_ptr<Flood>> floods;
    for (size_t i = 0; i < 8; ++i) {
      floods.push_back(std::make_unique<Flood>(*robot, topics[i % 4]));
    }
    // Until each reader has taken in several times its history.
    ASSERT_TRUE(test_support::WaitFor(
        [&] {
          return std::all_of(floods.begin(), floods.end(), [](const std::unique_ptr<Flood>& f) {
            return f->Matched() && f->Published() > 5000;
          });
        },
        milliseconds(30000)));
#ifndef DC_SANITIZED
    Squeeze(node.pid());
#endif
    const long rss_kb = StatusKb(node.pid(), "VmRSS");
    // The main thread's id is the process id.
    const std::optional<milliseconds> cpu_at_sigterm = ThreadCpu(node.pid(), node.pid());
    ASSERT_TRUE(cpu_at_sigterm.has_value());
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(node.Signal(SIGTERM));
    long peak_kb = 0;
    milliseconds cpu{0};
    std::optional<int> ended;
    // Until the end, or until the stop has used more than it may.
    while (!ended && cpu < kStopCpuLimit && peak_kb - rss_kb < kGrowthLimitKb &&
           std::chrono::steady_clock::now() - sent < kStopClockLimit) {
      peak_kb = std::max(peak_kb, StatusKb(node.pid(), "VmHWM"));
      cpu = std::max(cpu, ThreadCpu(node.pid(), node.pid()).value_or(cpu_at_sigterm.value()) -
                              cpu_at_sigterm.value());
      ended = node.WaitExit(milliseconds(10));
    }
    const auto took = std::chrono::steady_clock::now() - sent;
    floods.clear();
    const auto describe = [&] {
      return std::to_string(std::chrono::duration_cast<milliseconds>(took).count()) +
             " ms after SIGTERM: " + std::to_string(cpu.count()) +
             " ms of the main thread's CPU, " + std::to_string(peak_kb - rss_kb) +
             " kB more than at SIGTERM";
    };
    EXPECT_TRUE(ended.has_value()) << "still running " << describe();
    EXPECT_LT(cpu, kStopCpuLimit) << describe();
    EXPECT_LT(peak_kb - rss_kb, kGrowthLimitKb)
        << rss_kb << " kB at SIGTERM, " << peak_kb << " kB at the peak; " << describe();
    if (!ended) ended = node.WaitExit(milliseconds(30000));
    ASSERT_TRUE(ended.has_value()) << "still running 30 s after the flood ended";
    ASSERT_TRUE(WIFEXITED(*ended)) << test_support::DescribeWaitStatus(*ended);
    EXPECT_EQ(WEXITSTATUS(*ended), 0);
    const auto files = test_support::ListFiles(dir.path() / "rec");
    ASSERT_EQ(files.size(), 1u) << node.Stderr();
    EXPECT_EQ(test_support::ReadLines(files[0]).size(), 1u);
  }
}

}  // namespace
