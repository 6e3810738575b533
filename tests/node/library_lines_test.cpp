// The libraries' own lines (gRPC's while an upload starts, Cyclone DDS's
// while the domain is made) take the node's console route: on a console
// nobody reads they hold nothing up, and on one that is read each is one
// escaped line with its severity.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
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

constexpr int kDomain = 66;

// Cyclone refuses the interface while it makes the domain and logs its
// name, which holds a line end and a C1 control (CSI).
const std::string kMissingInterfaceUri =
    "<CycloneDDS><Domain><General><Interfaces><NetworkInterface name=\"nosuch\n[ERROR] "
    "forged\u009B\"/></Interfaces></General></Domain></CycloneDDS>";
// gRPC logs an error for this target when a call to it starts.
constexpr char kLoggingUploadAddr[] = "xds:///x";

size_t RecordLines(const std::filesystem::path& dir) {
  const auto files = test_support::ListFiles(dir);
  return files.size() == 1 ? test_support::ReadLines(files[0]).size() : 0;
}

test_support::ChildProcess::Options UploadingNode(const test_support::TempDir& dir, int domain) {
  return node_test::NodeOptions(dir, domain,
                                {"-p", "diag_event_list:=[17]", "-p", "17_description:=lidar lost",
                                 "-p", "fault_record_refresh_space:=1", "-p",
                                 std::string("diag_event_upload_addr:=") + kLoggingUploadAddr});
}

// Raises and clears event 17 until the record file holds `lines` lines.
void RaiseAndClear(test_support::RobotPeer& peer, const test_support::TempDir& dir, size_t lines) {
  int32_t sec = 1797169802;
  for (size_t i = 0; i < lines; i += 2) {
    peer.Raise("chassis_driver_diag_topic", 17, sec++);
    peer.Clear("chassis_driver_diag_topic", 17, sec++);
  }
  EXPECT_TRUE(test_support::WaitFor([&] { return RecordLines(dir.path() / "rec") >= lines; },
                                    milliseconds(10000)))
      << RecordLines(dir.path() / "rec") << " of " << lines << " recorded";
}

TEST(NodeLibraryLines, OnAConsoleNobodyReadsTheyHoldNothingUp) {
  {
    SCOPED_TRACE("gRPC's lines at uploads; the stop signal");
    test_support::RosDomain ros(kDomain);
    test_support::RobotPeer peer("node_test_peer");
    test_support::TempDir dir("dc_node_test_");
    test_support::FullFifo fifo(dir);
    auto options = UploadingNode(dir, kDomain);
    options.err = test_support::Output::ToFile(fifo.path());
    test_support::ChildProcess node(options);
    ASSERT_TRUE(peer.WaitForNode(milliseconds(15000)));
    RaiseAndClear(peer, dir, 10);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(node.Signal(SIGINT));
    const std::optional<int> ended = node.WaitExit(milliseconds(30000));
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(ended.has_value()) << "still running 30 s after SIGINT";
    ASSERT_TRUE(WIFEXITED(*ended)) << test_support::DescribeWaitStatus(*ended);
    EXPECT_EQ(WEXITSTATUS(*ended), 0);
    EXPECT_LT(took, kStopLimit) << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
  }
  {
    SCOPED_TRACE("Cyclone's lines while the domain is made; a refused start");
    test_support::TempDir dir("dc_node_test_");
    test_support::FullFifo fifo(dir);
    auto options = UploadingNode(dir, kDomain + 1);
    options.env["CYCLONEDDS_URI"] = kMissingInterfaceUri;
    options.err = test_support::Output::ToFile(fifo.path());
    node_test::ExpectRefusedInTime(options);
  }
}

// Every stderr line is a log line with a severity, the refusal's line, or a
// later line of the upload send line's record (a field, an indented line, a
// closing brace, or the empty line its text form ends with).
void ExpectOnlyLogLines(const std::string& err) {
  static const std::regex kLine(
      R"(\[(DEBUG|INFO|WARN|ERROR|FATAL)\] \[[0-9.]+\] \[[a-z_.]+\]: .*|diagnostic_center: start-up failed: .*)"
      R"(|[a-z_]+(: .*| \{)|  .*|\}|)");
  std::istringstream lines(err);
  std::string line;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, kLine)) << "not a log line: " << line;
  }
}

TEST(NodeLibraryLines, OnAReadConsoleEachIsOneEscapedLineWithItsSeverity) {
  {
    SCOPED_TRACE("gRPC");
    test_support::RosDomain ros(kDomain);
    test_support::RobotPeer peer("node_test_peer");
    test_support::TempDir dir("dc_node_test_");
    test_support::ChildProcess node(UploadingNode(dir, kDomain));
    ASSERT_TRUE(peer.WaitForNode(milliseconds(15000)));
    RaiseAndClear(peer, dir, 2);
    EXPECT_TRUE(node.WaitForStderr("] [grpc]: ", milliseconds(10000))) << node.Stderr();
    EXPECT_EQ(node.Stop(SIGINT, milliseconds(30000)), 0);
    const std::string err = node.Stderr();
    EXPECT_TRUE(std::regex_search(err, std::regex(R"((^|\n)\[ERROR\] \[[0-9.]+\] \[grpc\]: )")))
        << err;
    ExpectOnlyLogLines(err);
  }
  {
    SCOPED_TRACE("Cyclone DDS");
    test_support::TempDir dir("dc_node_test_");
    auto options = UploadingNode(dir, kDomain + 1);
    options.env["CYCLONEDDS_URI"] = kMissingInterfaceUri;
    std::string err;
    {
      test_support::ChildProcess node(options);
      const std::optional<int> ended = node.WaitExit(milliseconds(30000));
      err = node.Stderr();
      ASSERT_TRUE(ended.has_value()) << err;
      EXPECT_EQ(*ended, 1 << 8) << test_support::DescribeWaitStatus(*ended) << "\n" << err;
    }
    EXPECT_TRUE(std::regex_search(
        err, std::regex(R"((^|\n)\[ERROR\] \[[0-9.]+\] \[cyclonedds\]: nosuch\\n\[ERROR\] )"
                        R"(forged\\xC2\\x9B: does not match an available interface\.\n)")))
        << err;
    ExpectOnlyLogLines(err);
  }
}

}  // namespace
