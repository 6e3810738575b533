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

// The promise, and room for a sanitizer's pace. A request lost in the full
// socket waits for the client's next heartbeat: 0.5 s to no answer at all,
// one to six calls of 48 over 1 s measured; on a socket of its own a call
// took up to 230 ms with the node's two processors oversubscribed 3 times.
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

// Starts a child on two of this process's processors (`first_two`) or on
// the others, if any (a spawned child takes the spawning thread's): the
// node's receive thread then falls behind a flood sent from elsewhere, as
// on a robot's busy cores.
std::unique_ptr<test_support::ChildProcess> StartPinned(
    const test_support::ChildProcess::Options& options, bool first_two) {
  cpu_set_t all;
  CPU_ZERO(&all);
  sched_getaffinity(0, sizeof all, &all);
  cpu_set_t two, rest;
  CPU_ZERO(&two);
  CPU_ZERO(&rest);
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &all)) continue;
    CPU_SET(cpu, n++ < 2 ? &two : &rest);
  }
  const cpu_set_t& chosen = first_two || CPU_COUNT(&rest) == 0 ? two : rest;
  sched_setaffinity(0, sizeof chosen, &chosen);
  auto child = std::make_unique<test_support::ChildProcess>(options);
  sched_setaffinity(0, sizeof all, &all);
  return child;
}

TEST(ServiceFlood, EveryCallIsAnsweredInTimeWhileAFloodOverflowsTheNodesSocket) {
  const test_support::RosDomain ros(kDomain);
  test_support::TempDir dir("dc_node_test_");
  // The record's tick shares the service's callback group; under a flood
  // its write of a period's lines can hold a call back on a starved
  // processor. Not what is tested here: it comes after the calls.
  auto node =
      StartPinned(node_test::NodeOptions(dir, kDomain,
                                         {"--log-level", "ERROR", "-p", "diag_event_list:=[17]",
                                          "-p", "fault_record_refresh_space:=3600"}),
                  true);
  test_support::RobotPeer robot("service_flood_robot");
  ASSERT_TRUE(robot.WaitForNode(milliseconds(30000))) << node->Stderr();
  // Discovered both ways before anything is timed.
  ASSERT_TRUE(test_support::WaitFor([&] { return robot.Call(milliseconds(1000)).has_value(); },
                                    milliseconds(30000)));

  const int64_t dropped_before = UdpReceiveBufferErrors();
  test_support::ChildProcess::Options flood_options;
  flood_options.program = FLOOD_CHILD_BIN;
  flood_options.args = {std::to_string(kDomain), "12", "10"};
  auto flood = StartPinned(flood_options, false);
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
