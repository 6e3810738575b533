// The recorder singleton on a real node: set-up, ticks, idle state, the
// record file's name, writes that fail. Ticks are driven by calling
// RefreshRecord directly, except in the one test that checks the timer
// itself.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostic_center/diag_tree.h"
#include "diagnostic_center/diagnostic_center.h"
#include "diagnostic_center/event_config.h"
#include "diagnostic_center/event_handler.h"
#include "diagnostic_center/fault_recorder.h"
#include "rclcpp/rclcpp.hpp"
#include "temp_dir.h"
#include "wait.h"

namespace {

using test_support::ReadFile;
using test_support::TempDir;
using test_support::WaitFor;
using test_support::WriteFile;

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

  // On disk, where a removed file's inode number goes to the next file.
  TempDir tmp_{"dc_recorder_", test_support::DiskTempRoot()};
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
  EXPECT_EQ(log.find("fault recorder file path"), log.rfind("fault recorder file path")) << log;
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0744u);

  // Init has made the file; a tick with nothing queued leaves it empty.
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(RefreshLogged(), "");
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
  EXPECT_EQ(ReadFile(file), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator()), 1);

  // Once set up again, nothing handed over while idle shows up.
  const fs::path dir = tmp_.path() / "rec";
  InitLogged(dir);
  recorder_->RefreshRecord();
  EXPECT_EQ(ReadFile(recorder_->RecordPath()), "");
}

// The directory is checked first: a period the timer refuses ends start-up
// (naming the parameter) only when the recorder gets as far as its timer.
TEST_F(FaultRecorderTest, NegativePeriodIsRefusedOnlyWhenATimerIsMade) {
  try {
    recorder_->Init(node_, (tmp_.path() / "rec").string(), -1);
    ADD_FAILURE() << "not refused";
  } catch (const diagnostic_center::StartupError& e) {
    EXPECT_STREQ(e.what(), "\"fault_record_refresh_space\" timer: timer period cannot be negative");
  }
  EXPECT_FALSE(recorder_->IsRunning());

  const fs::path file = tmp_.path() / "not_a_dir";
  std::ofstream(file) << "keep";
  std::string log;
  EXPECT_NO_THROW(log = InitLogged(file, -1));
  EXPECT_NE(log.find(file.string() + " is not a directory, fault recorder init failed\n"),
            std::string::npos)
      << log;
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
  EXPECT_NE(log.find("open or create file : " + path.string() +
                     " failed: Not a directory, lost some fault record\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(ReadFile(dir), "keep");

  fs::remove(dir);
  const auto kept = Event(17, 0, 1797169804, "kept");
  recorder_->PushRecord(kept);
  EXPECT_EQ(RefreshLogged(), "");
  EXPECT_EQ(ReadFile(path), Line(kept));
}

// Someone else's file put at the name of the recorder's own, removed,
// file is left alone: the next free suffix is made, and logged.
TEST_F(FaultRecorderTest, AFileTakingTheNameWhileRunningIsLeftAloneAndTheNewPathLogged) {
  InitLogged(tmp_.path() / "rec");
  const fs::path path = recorder_->RecordPath();
  const auto first = Event(17, 1, 1797169802, "first");
  recorder_->PushRecord(first);
  recorder_->RefreshRecord();
  fs::remove(path);
  WriteFile(path, "theirs\n");

  const auto second = Event(17, 0, 1797169803, "second");
  recorder_->PushRecord(second);
  const std::string log = RefreshLogged();
  const fs::path next = path.string() + "_2";
  EXPECT_EQ(recorder_->RecordPath(), next);
  EXPECT_NE(log.find("fault recorder file path : " + next.string() + "\n"), std::string::npos)
      << log;
  EXPECT_EQ(ReadFile(path), "theirs\n");
  EXPECT_EQ(ReadFile(next), Line(second));
}

// The record directory comes from a parameter: the paths the recorder's
// console lines echo are escaped, so none can start a line of its own.
TEST_F(FaultRecorderTest, PathsInConsoleLinesAreEscaped) {
  const std::string forged = "rec\n[ERROR] forged";
  const std::string shown = tmp_.path().string() + "/rec\\n[ERROR] forged";
  std::string log = InitLogged(tmp_.path() / forged);
  EXPECT_NE(log.find("fault recorder file path : " + shown + "/"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n[ERROR]"), std::string::npos) << log;

  WriteFile(tmp_.path() / (forged + "2"), "a file");
  log = InitLogged(tmp_.path() / (forged + "2"));
  EXPECT_NE(log.find(shown + "2 is not a directory"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n[ERROR]"), std::string::npos) << log;
}

// Every tick readies the file, also with no line to write: a removed file
// comes back at once. Every tick that cannot ready it says so, and says
// "lost some fault record" only when lines were lost.
TEST_F(FaultRecorderTest, ATickWithNothingToWriteReadiesTheFile) {
  const fs::path dir = tmp_.path() / "rec";
  InitLogged(dir);
  const fs::path path = recorder_->RecordPath();
  fs::remove(path);
  EXPECT_EQ(RefreshLogged(), "");
  EXPECT_TRUE(fs::is_regular_file(path));

  // One WARN line with this text.
  const auto warns = [](const std::string& log, const std::string& text) {
    return log.rfind("[WARN]", 0) == 0 && log.find('\n') == log.size() - 1 &&
           log.find("[diagnostic_center]: " + text + "\n") != std::string::npos;
  };
  fs::remove_all(dir);
  std::ofstream(dir) << "in the way";
  const std::string failed = "open or create file : " + path.string() + " failed: Not a directory";
  std::string log = RefreshLogged();
  EXPECT_TRUE(warns(log, failed)) << log;
  recorder_->PushRecord(Event(99, 1, 1797169802, "not configured: no line"));
  log = RefreshLogged();
  EXPECT_TRUE(warns(log, failed)) << log;
  recorder_->PushRecord(Event(17, 1, 1797169802, "lost"));
  log = RefreshLogged();
  EXPECT_TRUE(warns(log, failed + ", lost some fault record")) << log;
  log = RefreshLogged();
  EXPECT_TRUE(warns(log, failed)) << log;
  EXPECT_EQ(ReadFile(dir), "in the way");

  fs::remove(dir);
  EXPECT_EQ(RefreshLogged(), "");
  EXPECT_EQ(ReadFile(path), "");

  // Another user's symlink in the directory's place is not followed.
  if (::geteuid() != 0) return;
  std::ofstream(tmp_.path() / "other") << "x";
  fs::remove_all(dir);
  fs::create_directory_symlink(tmp_.path(), dir);
  ASSERT_EQ(::lchown(dir.c_str(), 65534, 65534), 0);
  log = RefreshLogged();
  EXPECT_TRUE(warns(log, "open or create file : " + path.string() + " failed: " + dir.string() +
                             " is a symbolic link"))
      << log;
  EXPECT_FALSE(fs::exists(tmp_.path() / path.filename()));
}

// An administrator moves the record directory and leaves a symlink behind
// (root's, or the node's own user's): the lines go on, into the file the
// path line named, with no WARN.
TEST_F(FaultRecorderTest, AnAdministratorsLinkToTheMovedDirectoryIsFollowed) {
  const fs::path dir = tmp_.path() / "rec";
  InitLogged(dir);
  const fs::path path = recorder_->RecordPath();
  const auto first = Event(17, 1, 1797169802, "first");
  recorder_->PushRecord(first);
  recorder_->RefreshRecord();
  fs::create_directory(tmp_.path() / "disk2");
  fs::rename(dir, tmp_.path() / "disk2" / "rec");
  fs::create_directory_symlink(tmp_.path() / "disk2" / "rec", dir);

  const auto second = Event(17, 0, 1797169803, "second");
  recorder_->PushRecord(second);
  EXPECT_EQ(RefreshLogged(), "");
  EXPECT_EQ(recorder_->RecordPath(), path);
  EXPECT_EQ(ReadFile(path), Line(first) + Line(second));
}

// A record directory renamed while running (and a new one made at its
// path) gets no more lines: they go where the path line says.
TEST_F(FaultRecorderTest, LinesGoWhereThePathLineSays) {
  const fs::path dir = tmp_.path() / "rec";
  InitLogged(dir);
  const fs::path path = recorder_->RecordPath();
  const auto first = Event(17, 1, 1797169802, "first");
  recorder_->PushRecord(first);
  recorder_->RefreshRecord();
  fs::rename(dir, tmp_.path() / "rec.old");
  fs::create_directory(dir);
  const auto second = Event(17, 0, 1797169803, "second");
  recorder_->PushRecord(second);
  EXPECT_EQ(RefreshLogged(), "");
  EXPECT_EQ(recorder_->RecordPath(), path);
  EXPECT_EQ(ReadFile(path), Line(second));
  EXPECT_EQ(ReadFile(tmp_.path() / "rec.old" / path.filename()), Line(first));
}

// A write that fails part-way (a full disk; here a file size limit, which
// fails the same way) keeps every line that fitted whole and cuts back only
// the part of the line that did not fit; the WARN names the file and the
// reason, and the next tick writes on after the kept lines.
TEST_F(FaultRecorderTest, WriteThatFailsPartWayKeepsTheLinesThatFitted) {
  struct Case {
    const char* name;
    size_t msg_size;  // five events with messages of this size
    int fit;          // lines with room
    size_t extra;     // and this many bytes of the next
  } cases[] = {
      {"two of five and part of the third", 100, 2, 5},
      {"exactly two of five", 100, 2, 0},
      {"not a byte", 100, 0, 0},
      {"part of the first", 100, 0, 30},
      {"all five", 100, 5, 0},
      // Lines larger than the pieces the batch is written in.
      {"two large ones and most of the third", 120000, 2, 110000},
  };
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit unlimited {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InitLogged(tmp_.path() / ("rec" + std::to_string(round++)));
    const fs::path path = recorder_->RecordPath();
    const auto before = Event(-3, 1, 1797169801, "before");
    recorder_->PushRecord(before);
    recorder_->RefreshRecord();

    std::vector<DiagnosticEvent> events;
    std::string fitted;
    for (int i = 0; i < 5; ++i) {
      events.push_back(Event(17, 1, 1797169802 + i, std::string(c.msg_size, 'a' + i)));
      recorder_->PushRecord(events.back());
      if (i < c.fit) fitted += Line(events.back());
    }
    struct rlimit limited = unlimited;
    limited.rlim_cur = Line(before).size() + fitted.size() + c.extra;
    std::vector<std::string> lines;
    auto previous = rclcpp::detail::set_log_output_handler(
        [&lines](const rclcpp::detail::LogLocation&, int severity, const std::string&, long long,
                 const std::string& message, const std::string&) {
          lines.push_back(std::to_string(severity) + "|" + message);
        });
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    recorder_->RefreshRecord();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
    rclcpp::detail::set_log_output_handler(previous);

    EXPECT_EQ(ReadFile(path), Line(before) + fitted);
    if (c.fit < 5) {
      EXPECT_EQ(lines,
                (std::vector<std::string>{"30|write file : " + path.string() +
                                          " failed: File too large, lost some fault record"}));
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{});
    }
    const auto after = Event(17, 0, 1797169900, "after");
    recorder_->PushRecord(after);
    EXPECT_EQ(RefreshLogged(), "");
    EXPECT_EQ(ReadFile(path), Line(before) + fitted + Line(after));
  }
  signal(SIGXFSZ, old_handler);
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
  recorder_->RefreshRecord();
  rclcpp::detail::set_log_output_handler(previous);
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{"30|diagnostic_center|open or create file : " + path.string() +
                                " failed: Not a directory, lost some fault record"}));
}

// Starts within one second each write a file of their own: the first
// keeps the plain name, the next ones take <name>_2, <name>_3.
TEST_F(FaultRecorderTest, StartsInTheSameSecondWriteFilesOfTheirOwn) {
  const fs::path dir = tmp_.path() / "rec";
  for (int attempt = 0; attempt < 5; ++attempt) {
    fs::remove_all(dir);
    std::vector<fs::path> paths;
    std::vector<DiagnosticEvent> events;
    for (int run = 0; run < 3; ++run) {
      const std::string log = InitLogged(dir);
      paths.push_back(recorder_->RecordPath());
      EXPECT_NE(log.find("fault recorder file path : " + paths.back().string() + "\n"),
                std::string::npos)
          << log;
      events.push_back(Event(17, run % 2, 1797169802 + run, "run " + std::to_string(run)));
      recorder_->PushRecord(events.back());
      recorder_->RefreshRecord();
    }
    const fs::path first = paths[0];
    if (paths[2] != first.string() + "_3") continue;  // crossed a second boundary; try again
    EXPECT_EQ(paths[1], first.string() + "_2");
    for (int run = 0; run < 3; ++run) EXPECT_EQ(ReadFile(paths[run]), Line(events[run]));
    return;
  }
  FAIL() << "never managed three starts within one second";
}

// A stamp's nanosec may hold whole seconds (up to 4.29 s); the record line,
// the upload record and the tree carry them into the seconds alike.
TEST_F(FaultRecorderTest, RecordUploadAndTreeAgreeOnEveryStamp) {
  InitLogged(tmp_.path() / "rec");
  diag_tree::DiagTree tree;
  std::vector<manage_task_map::DiagEventInfo> uploads;
  diagnostic_center::EventHandler handler(
      tree, diagnostic_center::event_config_map,
      diagnostic_center::EventHandler::Hooks{
          [this](const DiagnosticEvent& e) { recorder_->PushRecord(e); }, [](int32_t) {},
          [&uploads](const manage_task_map::DiagEventInfo& i) { uploads.push_back(i); },
          [] { return int64_t{0}; }});
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  const struct {
    int32_t sec;
    uint32_t nanosec;
    int64_t whole_sec;
    int64_t rest_ns;
  } cases[] = {
      {kMin, 4294967295u, int64_t{kMin} + 4, 294967295},
      {kMax, 4294967295u, int64_t{kMax} + 4, 294967295},
      {1797169802, 1000000000u, 1797169803, 0},
      {-2, 500000000u, -2, 500000000},
  };
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sec);
    DiagnosticEvent raise = Event(17, 1, c.sec, "raise");
    raise.header.stamp.nanosec = c.nanosec;
    uploads.clear();
    handler.DiagEventHandle(raise);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].occur_time().seconds(), c.whole_sec);
    const auto nodes = tree.GetNodeInfos();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].time_ns, c.whole_sec * 1000000000 + c.rest_ns);
    const DiagnosticEvent clear = Event(17, 0, 0, "clear");
    handler.DiagEventHandle(clear);
    expected += FormatRecordLine(c.whole_sec, 17, "desc of 17", 1, "raise") + Line(clear);
  }
  recorder_->RefreshRecord();
  EXPECT_EQ(ReadFile(recorder_->RecordPath()), expected);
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
  recorder_->RefreshRecord();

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

// Past its mark the queue is written at once, before the tick; such a
// write logs nothing itself: the tick says once what the period met and
// lost, so a flood gives no more WARNs than the ticks do.
TEST_F(FaultRecorderTest, AWriteAskedEarlyLeavesItsWarnToTheTick) {
  const fs::path dir = tmp_.path() / "rec";
  InitLogged(dir);
  const fs::path path = recorder_->RecordPath();
  const std::string msg(1024 * 1024, 'm');
  // Each held in a little more than its text: the last one passes the mark.
  const size_t lines = fault_recorder::kRecordWriteNowBytes / msg.size();
  const auto push_past_mark = [&] {
    ::testing::internal::CaptureStderr();
    for (size_t i = 0; i < lines; ++i) {
      ASSERT_TRUE(recorder_->PushRecord(Event(17, 1, 1797169802, msg)));
    }
    // Written (or dropped) with no tick.
    ASSERT_TRUE(WaitFor([&] { return recorder_->HeldBytes() == 0; }, 60s));
    EXPECT_EQ(CapturedLines(), "");
  };
  push_past_mark();
  EXPECT_EQ(fs::file_size(path), lines * Line(Event(17, 1, 1797169802, msg)).size());

  fs::remove_all(dir);
  std::ofstream(dir) << "in the way";
  push_past_mark();
  const std::string log = RefreshLogged();
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
  EXPECT_NE(log.find("[WARN]"), std::string::npos) << log;
  EXPECT_NE(log.find("open or create file : " + path.string() +
                     " failed: Not a directory, lost some fault record\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(RefreshLogged().find("lost some fault record"), std::string::npos);
}

// The recorder's bound covers its queue and the batch the writer has taken
// and not yet freed (a write that stalls must not double what is held):
// what does not fit is dropped and counted, never waited for; a write is
// asked once when the queue passes its mark, and again after the next take.
TEST(RecordQueueBound, DropsWhatDoesNotFitCountingTheWritersBatch) {
  using Pushed = fault_recorder::RecordQueue::Pushed;
  constexpr size_t kBound = 1024 * 1024;
  fault_recorder::RecordQueue queue(kBound, kBound / 2);
  diagnostic_center::EventConfigMap config;
  config[17].event_id = 17;
  // A block of its own each, of whole pages with the 24 bytes in front.
  const std::string msg(100 * 1024 - 24, 'm');
  std::vector<Pushed> pushed;
  for (int i = 0; i < 14; ++i) pushed.push_back(queue.Push(i, 17, 1, msg, config));
  pushed.push_back(queue.Push(99, 99, 1, msg, config));  // makes no line: not counted
  const auto count = [&](Pushed p) { return std::count(pushed.begin(), pushed.end(), p); };
  const size_t fit = count(Pushed::kQueued) + count(Pushed::kQueuedWriteNow);
  EXPECT_EQ(count(Pushed::kQueuedWriteNow), 1);
  EXPECT_EQ(fit, kBound / (msg.size() + 64));
  EXPECT_LE(queue.Bytes(), kBound);
  for (size_t i = 0; i < pushed.size(); ++i) EXPECT_EQ(pushed[i] == Pushed::kDropped, i >= fit);
  EXPECT_EQ(queue.TakeDropped(), 14 - fit);
  EXPECT_EQ(queue.TakeDropped(), 0u);

  // Taken by the writer, still held: nothing more fits.
  const fault_recorder::PackedEvents batch = queue.Take();
  EXPECT_EQ(queue.Bytes(), batch.Bytes());
  EXPECT_EQ(queue.Push(20, 17, 1, msg, config), Pushed::kDropped);
  EXPECT_EQ(queue.Push(21, 17, 1, "short", config), Pushed::kDropped);
  EXPECT_EQ(queue.TakeDropped(), 2u);
  std::vector<int64_t> order;
  batch.ForEach([&](const fault_recorder::PackedEvents::Entry& e) { order.push_back(e.sec); });
  std::vector<int64_t> expected(fit);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);

  // Freed: the next events fit again, and a write is asked again.
  queue.Release();
  EXPECT_EQ(queue.Bytes(), 0u);
  pushed.clear();
  for (int i = 0; i < 8; ++i) pushed.push_back(queue.Push(30 + i, 17, 1, msg, config));
  EXPECT_EQ(count(Pushed::kDropped), 0);
  EXPECT_EQ(count(Pushed::kQueuedWriteNow), 1);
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
