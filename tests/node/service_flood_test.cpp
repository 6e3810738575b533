// "diagnostic_srv" through a flood that overflows the receive socket of the
// node's topics: requests reach the service on sockets of their own, so
// none waits for a lost packet's repair.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "node_options.h"
#include "robot_peer.h"
#include "temp_dir.h"
#include "wait.h"

#ifndef FLOOD_CHILD_BIN
#error "FLOOD_CHILD_BIN must name the flood_child executable"
#endif

namespace {

using std::chrono::milliseconds;

constexpr int kDomain = 81;

// The promise, and room for a sanitizer's pace. A request lost in the
// full socket waits for the client's next heartbeat: here 0.5 s to no
// answer at all, one call in 15 or so over 1 s; served on a socket of its
// own a call takes 30-200 ms at load 28 on 8 processors.
#ifdef DC_SANITIZED
constexpr milliseconds kCallLimit(5000);
#else
constexpr milliseconds kCallLimit(1000);
#endif
constexpr int kCalls = 48;

// Datagrams the kernel dropped for a full receive buffer, in this network
// namespace.
int64_t UdpReceiveBufferErrors() {
  std::ifstream in("/proc/net/snmp");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("Udp: ", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "RcvbufErrors") return std::atoll(value.c_str());
    }
  }
  return -1;
}

// Starts a child on two of this process's processors (a spawned child takes
// the spawning thread's), as the node and the flood share a robot's busy
// cores: the node's receive thread then falls behind the flood.
std::unique_ptr<test_support::ChildProcess> StartOnTwoCpus(
    const test_support::ChildProcess::Options& options) {
  cpu_set_t all;
  CPU_ZERO(&all);
  sched_getaffinity(0, sizeof all, &all);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &two);
      ++n;
    }
  }
  sched_setaffinity(0, sizeof two, &two);
  auto child = std::make_unique<test_support::ChildProcess>(options);
  sched_setaffinity(0, sizeof all, &all);
  return child;
}

TEST(ServiceFlood, EveryCallIsAnsweredInTimeWhileEightPublishersOverflowTheNodesSocket) {
  const test_support::RosDomain ros(kDomain);
  test_support::TempDir dir("dc_node_test_");
  auto node = StartOnTwoCpus(node_test::NodeOptions(
      dir, kDomain, {"--log-level", "ERROR", "-p", "diag_event_list:=[17]"}));
  test_support::RobotPeer robot("service_flood_robot");
  ASSERT_TRUE(robot.WaitForNode(milliseconds(30000))) << node->Stderr();
  // Discovered both ways before anything is timed.
  ASSERT_TRUE(test_support::WaitFor([&] { return robot.Call(milliseconds(1000)).has_value(); },
                                    milliseconds(30000)));

  const int64_t dropped_before = UdpReceiveBufferErrors();
  test_support::ChildProcess::Options flood_options;
  flood_options.program = FLOOD_CHILD_BIN;
  flood_options.args = {std::to_string(kDomain), "8", "10"};
  auto flood = StartOnTwoCpus(flood_options);
  ASSERT_TRUE(flood->WaitForStdout("flooding\n", milliseconds(60000))) << flood->Stderr();
  // The fault shows once the flood overflows the node's socket.
  EXPECT_TRUE(test_support::WaitFor(
      [&] { return UdpReceiveBufferErrors() > dropped_before + 10000; }, milliseconds(30000)))
      << "the flood never filled a receive buffer";

  int late = 0;
  std::string times;
  for (int i = 0; i < kCalls; ++i) {
    const auto at = std::chrono::steady_clock::now();
    const bool answered = robot.Call(kCallLimit).has_value();
    const auto took =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - at);
    if (!answered || took > kCallLimit) ++late;
    times += answered ? std::to_string(took.count()) + " " : "none ";
    std::this_thread::sleep_for(milliseconds(250));
  }
  std::fprintf(stderr, "call ms: %s\n", times.c_str());
  EXPECT_EQ(late, 0) << late << " of " << kCalls << " calls over " << kCallLimit.count()
                     << " ms (ms each: " << times << ")";

  ASSERT_TRUE(flood->Signal(SIGTERM));
  EXPECT_TRUE(flood->WaitExit(milliseconds(30000)).has_value());
  ASSERT_TRUE(node->Signal(SIGTERM));
  const std::optional<int> ended = node->WaitExit(milliseconds(60000));
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0)
      << test_support::DescribeWaitStatus(*ended);
}

}  // namespace
