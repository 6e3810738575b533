// The recorder inside the node process: the final write at SIGTERM, a
// record directory that is not usable and a record disk that stalls.

#include <signal.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "diagnostic_center/fault_recorder.h"
#include "node_params.h"
#include "robot_peer.h"
#include "temp_dir.h"
#include "wait.h"

namespace {

using test_support::ChildProcess;
using test_support::ReadFile;
using test_support::RunToEnd;
using test_support::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The thread of process `pid` named `name`, or 0.
pid_t FindThread(pid_t pid, const std::string& name) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name) return static_cast<pid_t>(std::stol(task.path().filename().string()));
  }
  return 0;
}

// One thread of another process held stopped (ptrace), as a disk that
// takes no writes holds the thread writing to it; let go at Resume or when
// the object goes. Only the thread that made it may resume it.
class StoppedThread {
 public:
  explicit StoppedThread(pid_t tid) : tid_(tid) {
    if (::ptrace(PTRACE_SEIZE, tid_, nullptr, nullptr) != 0) {
      error_ = std::string("PTRACE_SEIZE: ") + std::strerror(errno);
      return;
    }
    seized_ = true;
    int status = 0;
    if (::ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) != 0 ||
        ::waitpid(tid_, &status, __WALL) != tid_ || !WIFSTOPPED(status)) {
      error_ = std::string("PTRACE_INTERRUPT: ") + std::strerror(errno);
    }
  }
  ~StoppedThread() { Resume(); }
  StoppedThread(const StoppedThread&) = delete;
  StoppedThread& operator=(const StoppedThread&) = delete;

  const std::string& Error() const { return error_; }
  void Resume() {
    if (seized_) ::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
    seized_ = false;
  }

 private:
  pid_t tid_;
  bool seized_ = false;
  std::string error_;
};

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class RecorderProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }

  // Starts the node, by default with a long refresh period, so only the
  // final write can put lines into the file; with `file_blocks`, under that
  // file size limit (sh's ulimit -f, in blocks of 512 bytes).
  void StartNode(int domain, const fs::path& record_dir, int file_blocks = 0, int period_s = 100) {
    domain_ = std::to_string(domain);
    const fs::path params = tmp_.path() / "params.yaml";
    std::ofstream(params) << "diagnostic_center:\n"
                             "  ros__parameters:\n"
                             "    diag_event_list: [17]\n"
                             "    17_description: \"lidar lost\"\n"
                             "    fault_record_refresh_space: " +
                                 std::to_string(period_s) +
                                 "\n"
                                 "    diag_event_upload_addr: \"" +
                                 test_support::UnservedUploadAddr(tmp_.path().string()) +
                                 "\"\n"
                                 "    fault_record_dir: \"" +
                                 record_dir.string() + "\"\n";
    std::vector<std::string> args{DIAGNOSTIC_CENTER, "--ros-args", "--params-file",
                                  params.string()};
    if (file_blocks > 0) {
      args.insert(args.begin(),
                  {"-c", "ulimit -f " + std::to_string(file_blocks) + " && exec \"$0\" \"$@\""});
    }
    node_ = std::make_unique<ChildProcess>(
        file_blocks > 0 ? "/bin/sh" : DIAGNOSTIC_CENTER,
        std::vector<std::string>(args.begin() + (file_blocks > 0 ? 0 : 1), args.end()),
        std::map<std::string, std::string>{{"ROS_DOMAIN_ID", domain_}, {"TZ", "UTC"}});
  }

  int Diagctl(const std::vector<std::string>& args) {
    std::string out;
    std::string err;
    const int rc = RunToEnd(DIAGCTL, args, {{"ROS_DOMAIN_ID", domain_}}, 15s, &out, &err);
    EXPECT_EQ(rc, 0) << out << err;
    return rc;
  }

  // On disk, as on a robot.
  TempDir tmp_{"dc_recorder_", test_support::DiskTempRoot()};
  std::string domain_;
  std::unique_ptr<ChildProcess> node_;
};

TEST_F(RecorderProcessTest, SigtermRightAfterARaiseKeepsItsLine) {
  const fs::path dir = tmp_.path() / "record";
  StartNode(130, dir);
  ASSERT_TRUE(node_->WaitForStderr("fault recorder file path : ", 60s)) << node_->Stderr();
  Diagctl({"pub-event", "--topic", "chassis_driver_diag_topic", "--id", "17", "--status", "1",
           "--msg", "two\nlines", "--stamp", "1797169802"});
  // Handled (handed to the recorder) is all the node promises before the stop.
  ASSERT_TRUE(node_->WaitForStderr("receive failure event : 17", 60s)) << node_->Stderr();
  EXPECT_EQ(node_->Stop(SIGTERM, 30s), 0) << node_->Stderr();

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ReadFile(files[0]),
            fault_recorder::FormatRecordLine(1797169802, 17, "lidar lost", 1, "two\nlines"));
  EXPECT_EQ(ReadFile(files[0]),
            "2026-12-13_13-50-02 fault_id : 17, fault_desc : lidar lost, status : fault, event_msg "
            ": two\\nlines\n");
}

// Events the node's reader has acknowledged are recorded even when the stop
// comes at once, before an executor thread of the node has taken them. In
// each round a raise and a clear are published, the publisher is deleted
// (which returns once both are acknowledged) and the node signalled. Every
// module topic takes its turn.
TEST_F(RecorderProcessTest, SigtermTheMomentAnEventIsAcknowledgedKeepsItsLine) {
  constexpr int kDomain = 137;
  const test_support::RosDomain ros(kDomain);
  auto robot = std::make_shared<rclcpp::Node>("robot");
  const std::vector<std::string>& topics = test_support::ModuleTopics();
  const size_t rounds = 2 * topics.size();
  size_t lost = 0;
  size_t unconfirmed = 0;
  for (size_t round = 0; round < rounds; ++round) {
    const std::string& topic = topics[round % topics.size()];
    const fs::path dir =
        tmp_.path() / ("record_" + std::to_string(round) + "_" + std::to_string(unconfirmed));
    StartNode(kDomain, dir);
    auto pub = robot->create_publisher<quelvar_protocol::msg::DiagnosticEvent>(
        topic, rclcpp::QoS(rclcpp::KeepLast(10)));
    ASSERT_TRUE(test_support::WaitFor([&] { return pub->get_subscription_count() > 0; }, 60s))
        << node_->Stderr();
    quelvar_protocol::msg::DiagnosticEvent event;
    event.event_id = 17;
    event.status = 1;
    pub->publish(event);
    event.status = 0;
    pub->publish(event);
    const auto deleting = std::chrono::steady_clock::now();
    pub.reset();  // the writer lingers until both are acknowledged
    // ... for 1 s at most (Cyclone's linger): on a loaded machine the acks
    // may come later, and then nothing says the node had both. Such a
    // round proves nothing and is run again.
    const bool confirmed = std::chrono::steady_clock::now() - deleting < 900ms;
    ASSERT_EQ(node_->Stop(SIGTERM, 30s), 0) << node_->Stderr();
    if (!confirmed && unconfirmed < rounds) {
      ++unconfirmed;
      --round;
      continue;
    }
    size_t lines = 0;
    for (const std::string& file : test_support::ListFiles(dir))
      lines += test_support::ReadLines(file).size();
    if (lines != 2) {
      ++lost;
      ADD_FAILURE() << "round " << round << " on " << topic << " recorded " << lines
                    << " lines of 2:\n"
                    << node_->Stderr();
    }
  }
  EXPECT_EQ(lost, 0u) << "of " << rounds << " rounds";
}

// A file size limit fails the write that would pass it, as a full disk
// does: the node goes on, the lines that fitted stay whole and the WARN
// gives the reason.
TEST_F(RecorderProcessTest, AFileSizeLimitLosesLinesNotTheProcess) {
  const fs::path dir = tmp_.path() / "record";
  StartNode(132, dir, 4);
  ASSERT_TRUE(node_->WaitForStderr("fault recorder file path : ", 60s)) << node_->Stderr();
  const std::string msg(1500, 'm');
  for (const char* status : {"1", "0"}) {
    Diagctl({"pub-event", "--topic", "chassis_driver_diag_topic", "--id", "17", "--status", status,
             "--msg", msg, "--stamp", "1797169802"});
  }
  ASSERT_TRUE(node_->WaitForStderr("lidar lost, status : 0", 60s)) << node_->Stderr();
  EXPECT_EQ(node_->Stop(SIGTERM, 30s), 0) << node_->Stderr();
  EXPECT_NE(node_->Stderr().find(" failed: File too large, lost some fault record\n"),
            std::string::npos)
      << node_->Stderr();
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ReadFile(files[0]),
            fault_recorder::FormatRecordLine(1797169802, 17, "lidar lost", 1, msg));
}

// A write that starts with the file exactly at the size limit raises
// SIGXFSZ (one that passes the limit only goes in short): the node ignores
// the signal, so the write fails and warns as on a full disk, and the node
// goes on.
TEST_F(RecorderProcessTest, AWriteStartingAtTheFileSizeLimitLosesLinesNotTheProcess) {
  const fs::path dir = tmp_.path() / "record";
  StartNode(133, dir, 4, 1);
  ASSERT_TRUE(node_->WaitForStderr("fault recorder file path : ", 60s)) << node_->Stderr();
  const size_t bare = fault_recorder::FormatRecordLine(1797169802, 17, "lidar lost", 1, "").size();
  const std::string msg(4 * 512 - bare, 'm');
  const std::string line = fault_recorder::FormatRecordLine(1797169802, 17, "lidar lost", 1, msg);
  ASSERT_EQ(line.size(), 4u * 512);
  Diagctl({"pub-event", "--topic", "chassis_driver_diag_topic", "--id", "17", "--status", "1",
           "--msg", msg, "--stamp", "1797169802"});
  const auto file_holds = [&](const std::string& text) {
    const std::vector<std::string> files = test_support::ListFiles(dir);
    return files.size() == 1 && ReadFile(files[0]) == text;
  };
  ASSERT_TRUE(test_support::WaitFor([&] { return file_holds(line); }, 20s)) << node_->Stderr();
  Diagctl({"pub-event", "--topic", "chassis_driver_diag_topic", "--id", "17", "--status", "0",
           "--msg", "over the limit", "--stamp", "1797169803"});
  EXPECT_TRUE(node_->WaitForStderr(" failed: File too large, lost some fault record\n", 20s))
      << node_->Stderr();
  EXPECT_EQ(node_->Stop(SIGTERM, 30s), 0) << node_->Stderr();
  EXPECT_TRUE(file_holds(line));
}

// A record disk that stalls (here the writer thread held stopped) neither
// stops the handling nor grows the node: every event is handled at once
// while the writer stands; what does not fit in the recorder's bound is
// dropped from the record only, and the ticks count it; once the writer
// runs again the file gets what was kept, in handling order. Texts of
// 4 MiB reach the bound in a few events.
TEST_F(RecorderProcessTest, AStalledWriterNeverHoldsUpTheHandling) {
  if (::geteuid() != 0) GTEST_SKIP() << "stopping a thread of the node takes root";
  constexpr int kDomain = 138;
  constexpr int kEvents = 28;  // some 16 MiB past the bound
  constexpr size_t kText = 4 * 1024 * 1024;
  const test_support::RosDomain ros(kDomain);
  const fs::path dir = tmp_.path() / "record";
  StartNode(kDomain, dir, 0, 1);
  ASSERT_TRUE(node_->WaitForStderr("fault recorder file path : ", 60s)) << node_->Stderr();
  // The writer thread starts at the first tick.
  pid_t writer = 0;
  ASSERT_TRUE(test_support::WaitFor(
      [&] { return (writer = FindThread(node_->pid(), "record_writer")) != 0; }, 30s))
      << node_->Stderr();
  StoppedThread stopped(writer);
  if (stopped.Error().find(std::strerror(EPERM)) != std::string::npos) {
    GTEST_SKIP() << "ptrace is not permitted here: " << stopped.Error();
  }
  ASSERT_EQ(stopped.Error(), "");

  auto robot = std::make_shared<rclcpp::Node>("stalled_disk_robot");
  auto pub = robot->create_publisher<quelvar_protocol::msg::DiagnosticEvent>(
      "chassis_driver_diag_topic", rclcpp::QoS(rclcpp::KeepLast(kEvents)));
  ASSERT_TRUE(test_support::WaitFor([&] { return pub->get_subscription_count() > 0; }, 60s))
      << node_->Stderr();
  // All at once: the node's keep-last history ("diag_keep_his", 100) holds
  // them all while it takes a few at a time.
  for (int i = 0; i < kEvents; ++i) {
    quelvar_protocol::msg::DiagnosticEvent event;
    event.header.stamp.sec = 1797169802 + i;
    event.event_id = 17;
    event.status = 1 - i % 2;
    event.msg = std::to_string(i);
    event.msg.resize(kText, '.');
    pub->publish(event);
  }
  const std::string handled = "receive failure event : 17";
  ASSERT_TRUE(node_->WaitForOutput(
      [&](const std::string&, const std::string& err) {
        return CountOf(err, handled) >= static_cast<size_t>(kEvents);
      },
      120s))
      << CountOf(node_->Stderr(), handled) << " of " << kEvents
      << " events handled while the writer stands:\n"
      << node_->Stderr().substr(0, 4000);
  // The ticks say what was dropped, while the writer still stands.
  const std::string full = "fault record queue full (";
  const std::string tail = " lines dropped, lost some fault record\n";
  const auto said_dropped = [&] {
    const std::string err = node_->Stderr();
    size_t dropped = 0;
    for (size_t at = err.find(full); at != std::string::npos; at = err.find(full, at + 1)) {
      const size_t count = err.find("): ", at) + 3;
      const size_t end = err.find(tail, count);
      EXPECT_EQ(end, err.find_first_not_of("0123456789", count)) << err.substr(at, 200);
      dropped += std::stoul(err.substr(count, end - count));
    }
    return dropped;
  };
  ASSERT_TRUE(test_support::WaitFor([&] { return said_dropped() > 0; }, 30s))
      << node_->Stderr().substr(0, 4000);

  stopped.Resume();
  // Every event is either written or counted as dropped.
  std::vector<std::string> lines;
  size_t dropped = 0;
  ASSERT_TRUE(test_support::WaitFor(
      [&] {
        const std::vector<std::string> files = test_support::ListFiles(dir);
        lines = files.size() == 1 ? test_support::ReadLines(files[0]) : std::vector<std::string>{};
        dropped = said_dropped();
        return lines.size() + dropped >= static_cast<size_t>(kEvents);
      },
      60s))
      << lines.size() << " lines written, " << dropped << " said dropped";
  const size_t kept = kEvents - dropped;
  // The bound holds the events that fit in it, and no more.
  EXPECT_GE(kept, fault_recorder::kRecordBoundBytes / (kText + 64) - 1);
  EXPECT_LE(kept * kText, fault_recorder::kRecordBoundBytes);
  EXPECT_EQ(node_->Stop(SIGTERM, 30s), 0) << node_->Stderr().substr(0, 4000);
  const std::vector<std::string> files = test_support::ListFiles(dir);
  ASSERT_EQ(files.size(), 1u);
  lines = test_support::ReadLines(files[0]);
  ASSERT_EQ(lines.size(), kept);
  for (size_t i = 0; i < kept; ++i) {
    SCOPED_TRACE(i);
    const std::string head = " fault_id : 17, fault_desc : lidar lost, status : " +
                             std::string(i % 2 == 0 ? "fault" : "passed") +
                             ", event_msg : " + std::to_string(i) + ".";
    EXPECT_NE(lines[i].find(head), std::string::npos) << lines[i].substr(0, 120);
  }
}

// A symlink that leads nowhere as the record directory, or among its
// parents: nothing can be made through it, and start-up ends with one line
// naming the path and the reason, status 1.
TEST_F(RecorderProcessTest, ADanglingSymlinkAsRecordDirectoryEndsStartUp) {
  const fs::path link = tmp_.path() / "link";
  fs::create_directory_symlink(tmp_.path() / "target" / "rec", link);
  for (const fs::path& dir : {link, link / "rec"}) {
    SCOPED_TRACE(dir);
    StartNode(134, dir);
    const std::optional<int> ended = node_->WaitExit(20s);
    ASSERT_TRUE(ended.has_value()) << node_->Stderr();
    EXPECT_EQ(test_support::DescribeWaitStatus(*ended), "exit 1") << node_->Stderr();
    const std::string err = node_->Stderr();
    const std::string line =
        "diagnostic_center: start-up failed: fault recorder: filesystem error: cannot open or "
        "create the record directory: No such file or directory [" +
        dir.string() + "]\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find("start-up failed"), err.rfind("start-up failed")) << err;
    EXPECT_EQ(err.find("[WARN]"), std::string::npos) << err;
  }
  EXPECT_FALSE(fs::exists(tmp_.path() / "target"));
}

// The directory is checked before the period: with no timer to make, a
// negative period never ends start-up.
TEST_F(RecorderProcessTest, RegularFileAsRecordDirectoryWarnsAndTheNodeServes) {
  const fs::path file = tmp_.path() / "not_a_dir";
  std::ofstream(file) << "keep";
  StartNode(131, file, 0, -1);
  ASSERT_TRUE(node_->WaitForStderr(
      file.string() + " is not a directory, fault recorder init failed\n", 60s))
      << node_->Stderr();
  EXPECT_NE(node_->Stderr().find("[WARN]"), std::string::npos);
  Diagctl({"pub-event", "--topic", "chassis_driver_diag_topic", "--id", "17", "--status", "1",
           "--stamp", "1797169802"});
  ASSERT_TRUE(node_->WaitForStderr("receive failure event : 17", 60s)) << node_->Stderr();
  Diagctl({"call"});
  EXPECT_EQ(node_->Stop(SIGTERM, 30s), 0) << node_->Stderr();
  EXPECT_EQ(node_->Stderr().find("fault recorder file path"), std::string::npos);

  EXPECT_EQ(ReadFile(file), "keep");
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(tmp_.path())) entries.push_back(e.path().filename());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<fs::path>{"not_a_dir", "params.yaml"}));
}

}  // namespace
