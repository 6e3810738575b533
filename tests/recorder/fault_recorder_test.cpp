// The recorder singleton on a real node: set-up, ticks, idle state, the
// final flush. Ticks are driven by calling RefreshRecord directly, except in
// the one test that checks the timer itself.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostic_center/event_config.h"
#include "diagnostic_center/fault_recorder.h"
#include "rclcpp/rclcpp.hpp"
#include "temp_dir.h"
#include "wait.h"

namespace {

using test_support::ReadFile;
using test_support::TempDir;
using test_support::WaitFor;

namespace fs = std::filesystem;
using fault_recorder::DiagnosticEvent;
using fault_recorder::FaultRecorder;
using fault_recorder::FormatLocalTime;
using fault_recorder::FormatRecordLine;
using namespace std::chrono_literals;

DiagnosticEvent Event(int32_t id, int32_t status, int32_t sec, const std::string& msg) {
  DiagnosticEvent ev;
  ev.header.stamp.sec = sec;
  ev.event_id = id;
  ev.status = status;
  ev.msg = msg;
  return ev;
}

std::string Line(const DiagnosticEvent& ev) {
  return FormatRecordLine(
      ev.header.stamp.sec, ev.event_id,
      diagnostic_center::event_config_map.at(diagnostic_center::ConfigKey(ev.event_id)).description,
      ev.status, ev.msg);
}

class FaultRecorderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The node talks to nobody; the domain only keeps it apart from others.
    setenv("ROS_DOMAIN_ID", "121", 1);
    unsetenv("ROS_LOCALHOST_ONLY");
    const char* argv[] = {"fault_recorder_test"};
    rclcpp::init(1, argv);
    diagnostic_center::event_config_map.clear();
    for (int32_t id : {17, -3}) {
      diagnostic_center::EventConfig c;
      c.event_id = id;
      c.root_cause = id;
      c.description = "desc of " + std::to_string(id);
      diagnostic_center::event_config_map[diagnostic_center::ConfigKey(id)] = c;
    }
  }
  static void TearDownTestSuite() { rclcpp::shutdown(); }

  void SetUp() override { node_ = std::make_shared<rclcpp::Node>("diagnostic_center"); }

  // Init with stderr captured; returns what it logged.
  std::string InitLogged(const fs::path& dir, int64_t seconds = 100) {
    ::testing::internal::CaptureStderr();
    recorder_->Init(node_, dir.string(), seconds);
    return CapturedLines();
  }
  std::string RefreshLogged() {
    ::testing::internal::CaptureStderr();
    recorder_->RefreshRecord();
    return CapturedLines();
  }
  // Console lines are written by a thread of their own: waits for them.
  static std::string CapturedLines() {
    EXPECT_TRUE(rclcpp::detail::flush_console_output(std::chrono::seconds(10)));
    return ::testing::internal::GetCapturedStderr();
  }

  TempDir tmp_;
  std::shared_ptr<rclcpp::Node> node_;
  std::shared_ptr<FaultRecorder> recorder_ = FaultRecorder::GetInstance();
};

TEST_F(FaultRecorderTest, GetInstanceReturnsTheOneRecorder) {
  EXPECT_EQ(FaultRecorder::GetInstance().get(), recorder_.get());
}

TEST_F(FaultRecorderTest, MissingDirectoryIsCreatedAndEachTickAppendsInOrder) {
  const fs::path dir = tmp_.path() / "a" / "record";
  const auto before = std::chrono::system_clock::now();
  const std::string log = InitLogged(dir);
  const auto after = std::chrono::system_clock::now();

  ASSERT_TRUE(recorder_->IsRunning());
  const fs::path path = recorder_->RecordPath();
  EXPECT_EQ(path.parent_path(), dir);
  const auto secs = [](auto tp) {
    return std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count();
  };
  EXPECT_TRUE(path.filename() == FormatLocalTime(secs(before)) ||
              path.filename() == FormatLocalTime(secs(after)))
      << path;
  EXPECT_NE(log.find("[INFO]"), std::string::npos) << log;
  EXPECT_NE(log.find("[diagnostic_center]: fault recorder file path : " + path.string() + "\n"),
            std::string::npos)
      << log;
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0744u);

  // A tick with nothing queued creates the file, empty.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(RefreshLogged(), "");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(ReadFile(path), "");

  const auto raise = Event(17, 1, 1797169802, "over current");
  const auto clear = Event(17, 0, 1797169803, "back to normal");
  const auto negative = Event(-3, 1, -20, "neg");
  // Larger than what the recorder holds or writes in one piece.
  const auto large = Event(17, 1, 1797169804, std::string(300000, 'm') + "\n");
  recorder_->PushRecord(raise);
  recorder_->PushRecord(Event(99, 1, 1797169802, "not configured: no line"));
  recorder_->PushRecord(clear);
  recorder_->PushRecord(large);
  recorder_->PushRecord(negative);
  EXPECT_EQ(RefreshLogged(), "");
  const std::string first = Line(raise) + Line(clear) + Line(large) + Line(negative);
  EXPECT_EQ(ReadFile(path), first);

  const auto later = Event(17, 1, 1797169900, "again");
  recorder_->PushRecord(later);
  recorder_->RefreshRecord();
  EXPECT_EQ(ReadFile(path), first + Line(later));
}

// A recorder that cannot set up warns once, stays idle and takes no events.
TEST_F(FaultRecorderTest, RegularFileAsDirectoryLeavesTheRecorderIdle) {
  const fs::path file = tmp_.path() / "not_a_dir";
  std::ofstream(file) << "keep";
  const std::string log = InitLogged(file);
  EXPECT_NE(log.find("[WARN]"), std::string::npos) << log;
  EXPECT_NE(log.find(file.string() + " is not a directory, fault recorder init failed\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(recorder_->IsRunning());
  EXPECT_TRUE(recorder_->RecordPath().empty());

  recorder_->PushRecord(Event(17, 1, 1797169802, "dropped"));
  EXPECT_EQ(RefreshLogged(), "");
  recorder_->Flush();
  EXPECT_EQ(ReadFile(file), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator()), 1);

  // Once set up again, nothing handed over while idle shows up.
  const fs::path dir = tmp_.path() / "rec";
  InitLogged(dir);
  recorder_->RefreshRecord();
  EXPECT_EQ(ReadFile(recorder_->RecordPath()), "");
}

TEST_F(FaultRecorderTest, NegativePeriodIsRefusedAndLeavesItIdle) {
  EXPECT_THROW(recorder_->Init(node_, (tmp_.path() / "rec").string(), -1), std::invalid_argument);
  EXPECT_FALSE(recorder_->IsRunning());
}

// A record directory removed while running is made again as at start-up
// (parents too, 0744 on the last) and the tick is written; anything else
// in its place loses that tick's events with a warning, and once it is
// gone later ticks write again.
TEST_F(FaultRecorderTest, RemovedDirectoryIsMadeAgainAndAFileInItsPlaceWarns) {
  const fs::path top = tmp_.path() / "a";
  const fs::path dir = top / "rec";
  InitLogged(dir);
  const fs::path path = recorder_->RecordPath();
  recorder_->RefreshRecord();
  fs::remove_all(top);

  const auto again = Event(17, 1, 1797169802, "after removal");
  recorder_->PushRecord(again);
  EXPECT_EQ(RefreshLogged(), "");
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0744u);
  EXPECT_EQ(ReadFile(path), Line(again));

  fs::remove_all(dir);
  std::ofstream(dir) << "keep";
  recorder_->PushRecord(Event(17, 0, 1797169803, "lost"));
  const std::string log = RefreshLogged();
  EXPECT_NE(log.find("[WARN]"), std::string::npos) << log;
  EXPECT_NE(
      log.find("open or create file : " + path.string() + " failed, lost some fault record\n"),
      std::string::npos)
      << log;
  EXPECT_EQ(ReadFile(dir), "keep");

  fs::remove(dir);
  const auto kept = Event(17, 0, 1797169804, "kept");
  recorder_->PushRecord(kept);
  EXPECT_EQ(RefreshLogged(), "");
  EXPECT_EQ(ReadFile(path), Line(kept));
}

// The final write runs after the node is gone (main flushes after the
// executor and the centre have stopped): its WARN still reaches the log.
TEST_F(FaultRecorderTest, WarnOfTheFinalWriteOutlivesTheNode) {
  const fs::path dir = tmp_.path() / "rec";
  InitLogged(dir);
  const fs::path path = recorder_->RecordPath();
  std::weak_ptr<rclcpp::Node> gone = node_;
  node_.reset();
  ASSERT_TRUE(gone.expired());
  fs::remove_all(dir);
  std::ofstream(dir) << "in the way";
  recorder_->PushRecord(Event(17, 1, 1797169802, "lost at the stop"));

  std::vector<std::string> lines;
  auto previous = rclcpp::detail::set_log_output_handler(
      [&lines](const rclcpp::detail::LogLocation&, int severity, const std::string& name, long long,
               const std::string& message, const std::string&) {
        lines.push_back(std::to_string(severity) + "|" + name + "|" + message);
      });
  recorder_->Flush();
  rclcpp::detail::set_log_output_handler(previous);
  EXPECT_EQ(lines, (std::vector<std::string>{"30|diagnostic_center|open or create file : " +
                                             path.string() + " failed, lost some fault record"}));
}

// Two starts within one second share the file; the second appends.
TEST_F(FaultRecorderTest, TwoStartsInTheSameSecondAppendToOneFile) {
  const fs::path dir = tmp_.path() / "rec";
  const auto first = Event(17, 1, 1797169802, "first run");
  const auto second = Event(17, 0, 1797169803, "second run");
  for (int attempt = 0; attempt < 5; ++attempt) {
    fs::remove_all(dir);
    InitLogged(dir);
    const fs::path path = recorder_->RecordPath();
    recorder_->PushRecord(first);
    recorder_->Flush();
    InitLogged(dir);
    if (recorder_->RecordPath() != path) continue;  // crossed a second boundary; try again
    recorder_->PushRecord(second);
    recorder_->Flush();
    EXPECT_EQ(ReadFile(path), Line(first) + Line(second));
    return;
  }
  FAIL() << "never managed two starts within one second";
}

// Producers and ticks running together: every event is written once, in
// the order each producer handed it over.
TEST_F(FaultRecorderTest, ConcurrentHandOverAndTicksLoseNothing) {
  InitLogged(tmp_.path() / "rec");
  constexpr int kPerThread = 2000;
  std::vector<std::thread> producers;
  for (int t = 0; t < 3; ++t) {
    producers.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i)
        recorder_->PushRecord(Event(17, t, i, std::to_string(t)));
    });
  }
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) recorder_->RefreshRecord();
  });
  for (auto& p : producers) p.join();
  done = true;
  ticker.join();
  recorder_->Flush();

  std::istringstream in(ReadFile(recorder_->RecordPath()));
  std::vector<int> next(3, 0);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    const int t = line.back() - '0';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, 3);
    ASSERT_EQ(line + "\n", Line(Event(17, t, next[t], std::to_string(t))));
    ++next[t];
  }
  EXPECT_EQ(lines, 3 * kPerThread);
}

// The node's timer (default group) drives the ticks.
TEST_F(FaultRecorderTest, TimerWritesEveryPeriod) {
  InitLogged(tmp_.path() / "rec", 1);
  const fs::path path = recorder_->RecordPath();
  const auto raise = Event(17, 1, 1797169802, "by the timer");
  recorder_->PushRecord(raise);

  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node_);
  std::thread spinner([&] { executor.spin(); });
  WaitFor([&] { return ReadFile(path) == Line(raise); }, 5s);
  executor.cancel();
  spinner.join();
  EXPECT_EQ(ReadFile(path), Line(raise));
}

}  // namespace
