// Measures the layer: idle CPU of a node shaped like the diagnostic centre
// (13 timers at 10 ms on a 4-thread executor), and the latency from
// publish() in one process to the subscription callback in another.
//   platform_measure idle [SECONDS]
//   platform_measure latency [COUNT [INTERVAL_US]]
// Runs on the loopback domain given by ROS_DOMAIN_ID.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "quelvar_protocol/msg/diagnostic_event.hpp"
#include "rclcpp/rclcpp.hpp"
#include "wait.h"

namespace {

using namespace std::chrono_literals;
using quelvar_protocol::msg::DiagnosticEvent;

// Returns the CPU time used so far by every thread of this process, in seconds; idle() only ever
// subtracts two readings, so the clock's origin does not matter.
double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// The stamp written by the publishing process is subtracted from this value in the subscribing
// process, so the delay is only meaningful because both processes read the steady clock of the
// same machine.
int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Each of the 13 timers gets its own mutually exclusive callback group, so the four executor
// threads can run different timers at once while a single timer never overlaps itself. The
// function reports its result on stdout and always returns 0.
int idle(double seconds) {
  auto node = std::make_shared<rclcpp::Node>("idle_probe");
  std::vector<rclcpp::CallbackGroup::SharedPtr> groups;
  std::vector<rclcpp::TimerBase::SharedPtr> timers;
  std::atomic<long> runs{0};
  for (int i = 0; i < 13; ++i) {
    groups.push_back(
        node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, true));
    timers.push_back(node->create_wall_timer(
        10ms, [&] { ++runs; }, groups.back()));
  }
  // The third argument makes the worker threads yield before executing each callback.
  rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 4, true);
  executor.add_node(node);
  std::thread spinner([&] { executor.spin(); });
  // Half a second of warm-up keeps node start-up and discovery out of the measured window.
  std::this_thread::sleep_for(500ms);
  const double cpu0 = cpu_seconds();
  const long runs0 = runs;
  const auto t0 = std::chrono::steady_clock::now();
  // With the default 10 s, the expected callback count is 13 timers x 100 per second x 10 s, about
  // 13000, or roughly 1300/s.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  const long n = runs - runs0;
  executor.cancel();
  spinner.join();
  // The CPU share is relative to one core. For example, 0.05 s of CPU over 10 s of wall time
  // prints 0.50 %.
  std::printf(
      "idle: 13 timers x 10 ms, 4 threads: %.2f %% of one core over %.1f s (%ld callbacks, "
      "%.0f/s)\n",
      100.0 * cpu / wall, wall, n, n / wall);
  return 0;
}

// Child: echoes nothing, just records publish-to-callback delays from the
// steady clock stamp the parent put in the message.
int latency_sub(long count) {
  // Runs in the child process that latency() starts. It collects one delay per received message
  // until it has `count` of them or 60 s pass.
  auto node = std::make_shared<rclcpp::Node>("latency_sub");
  std::mutex mutex;
  std::vector<int64_t> delays;
  auto sub = node->create_subscription<DiagnosticEvent>(
      "latency_probe", 1000, [&](DiagnosticEvent::SharedPtr m) {
        // This rebuilds the nanosecond stamp that latency() split into sec and nanosec. The mutex
        // is needed because the main thread's WaitFor reads delays.size() while executor threads
        // append to it.
        int64_t sent =
            static_cast<int64_t>(m->header.stamp.sec) * 1000000000LL + m->header.stamp.nanosec;
        std::lock_guard<std::mutex> lock(mutex);
        delays.push_back(steady_ns() - sent);
      });
  rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 4, true);
  executor.add_node(node);
  std::thread spinner([&] { executor.spin(); });
  // If the 60 s deadline passes, WaitFor's result is ignored and whatever has arrived is reported.
  test_support::WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<long>(delays.size()) >= count;
      },
      60s);
  executor.cancel();
  spinner.join();
  std::lock_guard<std::mutex> lock(mutex);
  // A return of 1 becomes the child's exit status, which latency() passes back as the program's
  // result.
  if (delays.empty()) {
    std::fprintf(stderr, "latency: nothing received\n");
    return 1;
  }
  std::sort(delays.begin(), delays.end());
  // This picks a percentile by truncating to the nearest rank. With 2000 delays, p 0.5 picks index
  // 999 and p 0.99 picks index floor(1979.01) = 1979; dividing by 1000 turns nanoseconds into
  // microseconds.
  auto pct = [&](double p) {
    return delays[static_cast<size_t>(p * (delays.size() - 1))] / 1000.0;
  };
  std::printf(
      "latency: publish to callback across processes, %zu messages: median %.1f us, p90 %.1f us, "
      "p99 %.1f us, max %.1f us\n",
      delays.size(), pct(0.5), pct(0.9), pct(0.99), delays.back() / 1000.0);
  return 0;
}

// Re-executes this same binary as the subscriber, publishes `count` stamped messages, and returns
// the child's exit code.
int latency(const char* self, long count, long interval_us) {
  test_support::ChildProcess::Options sub;
  sub.program = self;
  sub.args = {"latency-sub", std::to_string(count)};
  sub.out = test_support::Output::Inherited();
  sub.err = test_support::Output::Inherited();
  // The child starts before the publisher exists. Its stdout and stderr are inherited, so its
  // latency report appears in this process's terminal.
  test_support::ChildProcess child(sub);
  auto node = std::make_shared<rclcpp::Node>("latency_pub");
  auto pub = node->create_publisher<DiagnosticEvent>("latency_probe", 1000);
  // The 10 s wait's result is ignored, so publishing goes ahead even if no subscriber was found.
  test_support::WaitFor([&] { return pub->get_subscription_count() > 0; }, 10s);
  std::this_thread::sleep_for(200ms);  // let the subscriber's executor settle
  for (long i = 0; i < count; ++i) {
    DiagnosticEvent m;
    m.event_id = static_cast<int32_t>(i);
    m.status = 1;
    m.msg = "latency probe";
    int64_t now = steady_ns();
    // The steady-clock nanoseconds are split into seconds and the remainder. For example,
    // 12345678901 ns becomes sec 12 and nanosec 345678901.
    m.header.stamp.sec = static_cast<int32_t>(now / 1000000000LL);
    m.header.stamp.nanosec = static_cast<uint32_t>(now % 1000000000LL);
    pub->publish(m);
    // With the defaults, 2000 messages spaced 2000 us apart take at least 4 s to send.
    std::this_thread::sleep_for(
        std::chrono::microseconds(interval_us));  // one at a time, as events arrive
  }
  // The subscriber ends once it has every message, or at its own deadline.
  const std::optional<int> status = child.WaitExit(std::chrono::hours(1));
  // A child killed by a signal, or one still running after the hour-long wait, yields 1.
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : 1;
}

}  // namespace

// An unknown or missing mode prints the usage text and returns 2; rclcpp is initialised and shut
// down around every mode.
int main(int argc, char** argv) {
  rclcpp::init(argc, argv);
  std::string mode = argc > 1 ? argv[1] : "";
  int rc = 2;
  if (mode == "idle") {
    rc = idle(argc > 2 ? std::atof(argv[2]) : 10.0);
  } else if (mode == "latency") {
    // argv[0] is passed along so the child runs this same program in "latency-sub" mode. A
    // non-numeric COUNT parses as 0.
    rc = latency(argv[0], argc > 2 ? std::atol(argv[2]) : 2000,
                 argc > 3 ? std::atol(argv[3]) : 2000);
  } else if (mode == "latency-sub") {
    rc = latency_sub(argc > 2 ? std::atol(argv[2]) : 2000);
  } else {
    std::fprintf(stderr,
                 "usage: platform_measure idle [SECONDS] | latency [COUNT [INTERVAL_US]]\n");
  }
  rclcpp::shutdown();
  return rc;
}
