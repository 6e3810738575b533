// A process that logs inside a callback and then crashes: the lines are on
// stderr, and the exit status is still the signal's; on a slow console or
// one that stops reading, the process still ends within a second or so and
// no line is cut into another.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "wait.h"

#ifndef CRASH_CHILD_BIN
#error "CRASH_CHILD_BIN must name the crash_child executable"
#endif

namespace {

TEST(ConsoleOnCrash, LinesLoggedInTheCallbackAreWrittenAndTheSignalEndsTheProcess) {
  struct Case {
    const char* how;
    int signo;
  };
  std::vector<Case> cases = {{"abort", SIGABRT}};
#ifndef DC_SANITIZED
  // The sanitizers report faults themselves and exit with a status of their own.
  cases.push_back({"segv", SIGSEGV});
  cases.push_back({"fpe", SIGFPE});
  // Runs on the thread's alternate signal stack, or not at all.
  cases.push_back({"overflow", SIGSEGV});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    test_support::ChildProcess child(
        test_support::ChildProcess::Options{CRASH_CHILD_BIN,
                                            {c.how},
                                            {{"ROS_DOMAIN_ID", "48"}},
                                            {"ROS_LOCALHOST_ONLY"},
                                            "",
                                            test_support::Output::Captured(),
                                            test_support::Output::Captured(),
                                            nullptr});
    const std::optional<int> status = child.WaitExit(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    // The reader thread has the whole stream once the child has gone.
    ASSERT_TRUE(child.WaitForStderr("warn line before the crash", std::chrono::seconds(5)))
        << test_support::DescribeWaitStatus(*status) << "\n"
        << child.Stderr();
    const std::string err = child.Stderr();
    EXPECT_LT(err.find("[INFO]"), err.find("info line before the crash")) << err;
    EXPECT_LT(err.find("info line before the crash"), err.find("warn line before the crash"))
        << err;
    ASSERT_TRUE(WIFSIGNALED(*status)) << test_support::DescribeWaitStatus(*status) << "\n" << err;
    EXPECT_EQ(WTERMSIG(*status), c.signo);
  }
}

// stderr of the child as a console that reads 4 KiB every 10 ms, as a busy
// terminal or a log collector does; from the time it is told it reads
// nothing more but keeps the pipe open.
class SlowConsole {
 public:
  using Clock = std::chrono::steady_clock;

  SlowConsole() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    reader_ = std::thread([this] { Read(); });
  }
  ~SlowConsole() {
    StopReadingAt(Clock::now());
    if (reader_.joinable()) reader_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }

  int write_end() const { return fds_[1]; }
  // Once the child has it.
  void CloseWriteEnd() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  void StopReadingAt(Clock::time_point when) { stop_at_ = when.time_since_epoch().count(); }
  // What the console got, and the rest once the child has gone.
  std::string Rest() {
    StopReadingAt(Clock::now());
    reader_.join();
    char buffer[65536];
    for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof(buffer))) != 0;) {
      if (n > 0) {
        text_.append(buffer, static_cast<size_t>(n));
      } else if (errno != EINTR) {
        break;
      }
    }
    return text_;
  }

 private:
  void Read() {
    char buffer[4096];
    while (Clock::now().time_since_epoch().count() < stop_at_) {
      pollfd ready = {fds_[0], POLLIN, 0};
      if (::poll(&ready, 1, 10) != 1) continue;
      const ssize_t n = ::read(fds_[0], buffer, sizeof(buffer));
      if (n == 0) return;
      if (n > 0) text_.append(buffer, static_cast<size_t>(n));
      // The console's pace, not a wait for anything.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  int fds_[2] = {-1, -1};
  std::atomic<Clock::rep> stop_at_{Clock::time_point::max().time_since_epoch().count()};
  std::string text_;  // the reader's until it is joined
  std::thread reader_;
};

// A thread logs as fast as it can while another crashes: at the crash the
// buffer is full and the writer in the middle of a write.
TEST(ConsoleOnCrash, ASlowOrStuckConsoleGetsWholeLinesAndTheProcessEndsInTime) {
  struct Case {
    const char* how;
    int signo;
    bool stop_reading;  // shortly after the crash
  };
  std::vector<Case> cases = {{"abort", SIGABRT, false}, {"abort", SIGABRT, true}};
#ifndef DC_SANITIZED
  cases.push_back({"segv", SIGSEGV, false});
  cases.push_back({"segv", SIGSEGV, true});
#endif
  const std::regex line_form(
      R"(\[(INFO|WARN)\] \[\d+\.\d{9}\] )"
      R"((\[crash_child\]: (flood line \d+ x{100}|info line before the crash|warn line before the crash))"
      R"(|\[rclcpp\]: (\d+ log messages dropped: the console did not take them|[^\[\]]+)))");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.how) + (c.stop_reading ? ", the console stops reading" : ""));
    SlowConsole console;
    std::atomic<bool> crashing{false};
    std::chrono::steady_clock::time_point crash_seen;
    const auto on_stdout = [&](const std::string& line) {
      if (line != "crashing") return;
      crash_seen = std::chrono::steady_clock::now();
      // A few reads more: room that the writer's last piece and the crash
      // handler compete for, then none.
      if (c.stop_reading) console.StopReadingAt(crash_seen + std::chrono::milliseconds(50));
      crashing.store(true);
    };
    test_support::ChildProcess child(
        test_support::ChildProcess::Options{CRASH_CHILD_BIN,
                                            {c.how, "flood"},
                                            {{"ROS_DOMAIN_ID", "51"}},
                                            {"ROS_LOCALHOST_ONLY"},
                                            "",
                                            test_support::Output::Captured(),
                                            test_support::Output::Descriptor(console.write_end()),
                                            on_stdout});
    console.CloseWriteEnd();
    ASSERT_TRUE(test_support::WaitFor([&] { return crashing.load(); }, std::chrono::seconds(30)));
    const std::optional<int> status = child.WaitExit(std::chrono::seconds(10));
    const auto took = std::chrono::steady_clock::now() - crash_seen;
    ASSERT_TRUE(status.has_value()) << "still running 10 s after the crash";
    EXPECT_LT(took, std::chrono::seconds(2))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    ASSERT_TRUE(WIFSIGNALED(*status)) << test_support::DescribeWaitStatus(*status);
    EXPECT_EQ(WTERMSIG(*status), c.signo);

    const std::string err = console.Rest();
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), '\n') << "the last line is cut";
    std::istringstream lines(err);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      ASSERT_TRUE(std::regex_match(line, line_form)) << "line " << count << ": " << line;
    }
    EXPECT_GT(count, 100);
  }
}

}  // namespace
