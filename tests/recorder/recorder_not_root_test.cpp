// The recorder of a node that is not root, whose record directory is made
// unsearchable while it runs. Tests run as root in CI: the scenario runs in
// a child process that drops to nobody before it starts ROS 2, forked while
// this program has no other thread.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostic_center/event_config.h"
#include "diagnostic_center/fault_recorder.h"
#include "rclcpp/rclcpp.hpp"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using fault_recorder::FaultRecorder;

// The child's part; returns the number of the step that went wrong, 0 if none.
int RunAsNobody(const fs::path& dir) {
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 1;
  setenv("ROS_DOMAIN_ID", "122", 1);
  const char* argv[] = {"recorder_not_root_test"};
  rclcpp::init(1, argv);
  diagnostic_center::EventConfig config;
  config.event_id = 17;
  config.description = "d";
  diagnostic_center::event_config_map[diagnostic_center::ConfigKey(17)] = config;
  std::vector<std::string> warns;
  rclcpp::detail::set_log_output_handler([&warns](const rclcpp::detail::LogLocation&, int severity,
                                                  const std::string&, long long,
                                                  const std::string& message, const std::string&) {
    if (severity == 30) warns.push_back(message);
  });
  auto node = std::make_shared<rclcpp::Node>("diagnostic_center");
  auto recorder = FaultRecorder::GetInstance();
  recorder->Init(node, dir.string(), 100);
  if (!recorder->IsRunning()) return 2;
  if (::chmod(dir.c_str(), 0) != 0) return 3;
  for (int32_t sec : {1, 2, 3}) {
    quelvar_protocol::msg::DiagnosticEvent event;
    event.event_id = 17;
    event.status = 1;
    event.header.stamp.sec = sec;
    recorder->PushRecord(event);
    recorder->RefreshRecord();
  }
  if (warns.size() != 1) return 4;
  if (warns[0] != "cannot check that " + recorder->RecordPath().string() +
                      " still leads to the fault record file: Permission denied, writing on "
                      "to the file held open") {
    return 5;
  }
  if (::chmod(dir.c_str(), 0755) != 0) return 6;
  rclcpp::shutdown();
  return 0;
}

TEST(RecorderNotRoot, AnUnsearchableDirectoryKeepsTheHeldFileAndSaysSoOnce) {
  test_support::TempDir tmp("dc_recorder_not_root_", test_support::DiskTempRoot());
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(tmp.path().c_str(), 65534, 65534), 0);
  }
  const fs::path dir = tmp.path() / "rec";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(RunAsNobody(dir));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  size_t lines = 0;
  for (const auto& entry : fs::directory_iterator(dir))
    lines += test_support::ReadLines(entry.path()).size();
  EXPECT_EQ(lines, 3u);
}

// A user who may not make the record directory: start-up ends with the
// file system's reason and the path, and for the default directory the
// line says how to name another. Nothing is made.
TEST(RecorderNotRoot, AnUnmakeableDefaultDirectorySaysHowToNameAnother) {
  const fs::path opt = "/opt";
  struct stat opt_st {};
  if (::geteuid() != 0 || fs::exists(fs::symlink_status(opt / "quelvar")) ||
      (::stat(opt.c_str(), &opt_st) == 0 && (opt_st.st_mode & S_IWOTH) != 0)) {
    GTEST_SKIP() << "needs root, and an /opt that nobody may write, without quelvar";
  }
  test_support::TempDir tmp("dc_recorder_not_root_", test_support::DiskTempRoot());
  const std::string other = (tmp.path() / "rec").string();
  const std::string hint = "; give another directory with -p fault_record_dir:=...";
  struct Row {
    std::string dir;
    std::string what;  // what Init throws
  } rows[] = {
      {fault_recorder::kDefaultRecordDir,
       "filesystem error: cannot open or create the record directory: Permission denied [" +
           std::string(fault_recorder::kDefaultRecordDir) + "]" + hint},
      {other, "filesystem error: cannot open or create the record directory: Permission denied [" +
                  other + "]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.dir);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
      try {
        // Refused before the node is needed.
        FaultRecorder::GetInstance()->Init(nullptr, row.dir, 100);
      } catch (const std::exception& e) {
        ::_exit(e.what() == row.what ? 0 : 3);
      }
      ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(opt / "quelvar")));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
