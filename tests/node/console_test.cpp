// A console nobody reads (stderr on a FIFO held open and never read) does
// not hold the node up: events are handled and recorded, the service
// answers and SIGTERM ends the process at once with status 0; a failed
// start still ends within a second, with status 1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "child_process.h"
#include "full_fifo.h"
#include "node_options.h"
#include "robot_peer.h"
#include "temp_dir.h"
#include "wait.h"

namespace {

using node_test::kStopLimit;
using std::chrono::milliseconds;
using test_support::FullFifo;

constexpr int kDomain = 64;

size_t RecordLines(const std::filesystem::path& dir) {
  const auto files = test_support::ListFiles(dir);
  return files.size() == 1 ? test_support::ReadLines(files[0]).size() : 0;
}

TEST(NodeConsole, AConsoleNobodyReadsHoldsNothingUp) {
  test_support::RosDomain ros(kDomain);
  test_support::RobotPeer peer("node_test_peer");
  test_support::TempDir dir("dc_node_test_");
  const std::string fifo = dir.File("stderr.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open, never read: the pipe fills and the node's writes to it block.
  const int held = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // Debug lines: several per event, so the pipe is full after a few dozen.
  auto options =
      node_test::NodeOptions(dir, kDomain,
                             {"--log-level", "debug", "-p", "diag_event_list:=[17]", "-p",
                              "17_description:=lidar lost", "-p", "fault_record_refresh_space:=1"});
  options.err = test_support::Output::ToFile(fifo);
  test_support::ChildProcess node(options);
  ASSERT_TRUE(peer.WaitForNode(milliseconds(15000)));

  // In batches the subscription's history holds whatever the machine's
  // speed; each is handled once all its events are in the record file.
  constexpr int kBatches = 8;
  constexpr int kPerBatch = 25;  // raise and clear each
  const std::filesystem::path records = dir.path() / "rec";
  int32_t sec = 1797169802;
  for (int b = 0; b < kBatches; ++b) {
    for (int i = 0; i < kPerBatch; ++i) {
      peer.Raise("chassis_driver_diag_topic", 17, sec++);
      peer.Clear("chassis_driver_diag_topic", 17, sec++);
    }
    const size_t expected = 2 * kPerBatch * static_cast<size_t>(b + 1);
    ASSERT_TRUE(test_support::WaitFor([&] { return RecordLines(records) == expected; },
                                      milliseconds(10000)))
        << "batch " << b << ": " << RecordLines(records) << " of " << expected << " recorded";
  }
  const auto answer = peer.Call(milliseconds(5000));
  ASSERT_TRUE(answer.has_value()) << "\"diagnostic_srv\" did not answer";
  EXPECT_EQ(answer->status, 0);

  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(node.Signal(SIGTERM));
  const std::optional<int> ended = node.WaitExit(milliseconds(30000));
  const auto took = std::chrono::steady_clock::now() - sent;
  ::close(held);
  ASSERT_TRUE(ended.has_value()) << "still running 30 s after SIGTERM";
  ASSERT_TRUE(WIFEXITED(*ended)) << test_support::DescribeWaitStatus(*ended);
  EXPECT_EQ(WEXITSTATUS(*ended), 0);
  EXPECT_LT(took, kStopLimit) << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
}

TEST(NodeConsole, AFailedStartOnAFullConsoleEndsInTime) {
  test_support::TempDir dir("dc_node_test_");
  const FullFifo fifo(dir);
  // No event list: refused before anything starts.
  auto options = node_test::NodeOptions(dir, kDomain + 1, {});
  options.err = test_support::Output::ToFile(fifo.path());
  node_test::ExpectRefusedInTime(options);
}

}  // namespace
