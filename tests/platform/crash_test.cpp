// A process that logs inside a callback and then crashes: the lines are on
// stderr, and the exit status is still the signal's; on a slow console or
// one that stops reading (a pipe, a socket, a terminal), the process still
// ends within a second or so and no line is cut into another or comes
// twice. And, without a crash, the pieces lines go to a pipe in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "console_fd.h"
#include "temp_dir.h"
#include "wait.h"

#ifndef CRASH_CHILD_BIN
#error "CRASH_CHILD_BIN must name the crash_child executable"
#endif
#ifndef CONSOLE_CHILD_BIN
#error "CONSOLE_CHILD_BIN must name the console_child executable"
#endif

namespace {

using test_support::ChildProcess;
using test_support::Output;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines are held back in the callback when the crash comes (the child
// sees a line held back on its stderr file first: the writer is asleep),
// so only the crash handler can write them: on a thread without its
// alternate signal stack the overflow rows lose them.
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
  cases.push_back({"worker-overflow", SIGSEGV});
#endif
  test_support::TempDir dir("crash_test_");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string err_path = dir.File(std::string(c.how) + ".err");
    ChildProcess child(ChildProcess::Options{CRASH_CHILD_BIN,
                                             {c.how, "held"},
                                             {{"ROS_DOMAIN_ID", "54"}},
                                             {"ROS_LOCALHOST_ONLY"},
                                             "",
                                             Output::Captured(),
                                             Output::ToFile(err_path),
                                             nullptr});
    const std::optional<int> status = child.WaitExit(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    const std::string err = ReadFile(err_path);
    EXPECT_NE(err.find("[INFO]"), std::string::npos) << err;
    EXPECT_LT(err.find("info line before the crash"), err.find("warn line before the crash"))
        << err;
    ASSERT_NE(err.find("warn line before the crash"), std::string::npos)
        << test_support::DescribeWaitStatus(*status) << "\n"
        << err;
    ASSERT_TRUE(WIFSIGNALED(*status)) << test_support::DescribeWaitStatus(*status) << "\n" << err;
    EXPECT_EQ(WTERMSIG(*status), c.signo);
  }
}

// Started without a descriptor 2: the crash still ends the process by its
// signal, at once. Not under the sanitizers: the next file the child opens
// takes descriptor 2 while the writer uses it, which ThreadSanitizer
// reports as a race.
#ifndef DC_SANITIZED
TEST(ConsoleOnCrash, AProcessWithoutStderrStillEndsByTheSignal) {
  std::chrono::steady_clock::time_point crash_seen;
  std::atomic<bool> crashing{false};
  ChildProcess child(ChildProcess::Options{CRASH_CHILD_BIN,
                                           {"abort", "closed-stderr"},
                                           {{"ROS_DOMAIN_ID", "55"}},
                                           {"ROS_LOCALHOST_ONLY"},
                                           "",
                                           Output::Captured(),
                                           Output::Captured(),
                                           [&](const std::string& line) {
                                             if (line != "crashing") return;
                                             crash_seen = std::chrono::steady_clock::now();
                                             crashing.store(true);
                                           }});
  ASSERT_TRUE(test_support::WaitFor([&] { return crashing.load(); }, std::chrono::seconds(30)));
  const std::optional<int> status = child.WaitExit(std::chrono::seconds(10));
  const auto took = std::chrono::steady_clock::now() - crash_seen;
  ASSERT_TRUE(status.has_value());
  EXPECT_LT(took, std::chrono::seconds(2));
  ASSERT_TRUE(WIFSIGNALED(*status)) << test_support::DescribeWaitStatus(*status);
  EXPECT_EQ(WTERMSIG(*status), SIGABRT);
}
#endif

// The child's stderr as a console that reads 4 KiB every 10 ms, as a busy
// terminal or a log collector does; from the time it is told it reads
// nothing more but keeps its end open.
class SlowConsole {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Kind { kPipe, kSocket, kTerminal };

  explicit SlowConsole(Kind kind) {
    if (kind == Kind::kPipe) {
      if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    } else if (kind == Kind::kSocket) {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        throw std::runtime_error("socketpair failed");
      }
      fds_[0] = pair[0];
      fds_[1] = pair[1];
    } else {
      test_support::OpenRawPty(fds_);
    }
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
  // What the console got, and the rest once the child has gone (a
  // terminal's end reads EIO then).
  std::string Rest() {
    StopReadingAt(Clock::now());
    reader_.join();
    test_support::AppendUntilEnd(fds_[0], text_);
    return text_;
  }

 private:
  void Read() {
    char buffer[4096];
    while (Clock::now().time_since_epoch().count() < stop_at_) {
      pollfd ready = {fds_[0], POLLIN, 0};
      if (::poll(&ready, 1, 10) != 1) continue;
      const ssize_t n = ::read(fds_[0], buffer, sizeof(buffer));
      if (n <= 0) return;
      text_.append(buffer, static_cast<size_t>(n));
      // The console's pace, not a wait for anything.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  int fds_[2] = {-1, -1};
  std::atomic<Clock::rep> stop_at_{Clock::time_point::max().time_since_epoch().count()};
  std::string text_;  // the reader's until it is joined
  std::thread reader_;
};

// A whole line of the flooding child; the flood's number in *flood, or -1.
// Its x's are counted apart, as std::regex recurses per character.
bool WholeLine(const std::string& line, size_t payload, int* flood) {
  static const std::regex flood_head(
      R"(\[INFO\] \[\d+\.\d{9}\] \[crash_child\]: flood line (\d+) )");
  static const std::regex other_form(
      R"(\[(INFO|WARN)\] \[\d+\.\d{9}\] )"
      R"((\[crash_child\]: (started|probe line|info line before the crash|warn line before the crash))"
      R"(|\[rclcpp\]: (\d+ log messages dropped: the console did not take them|[^\[\]]+)))");
  *flood = -1;
  const size_t xs = line.find(" x");
  if (xs == std::string::npos || line.size() - xs - 1 != payload ||
      line.find_first_not_of('x', xs + 1) != std::string::npos) {
    return line.size() < 1000 && std::regex_match(line, other_form);
  }
  std::smatch m;
  const std::string head = line.substr(0, xs + 1);
  if (!std::regex_match(head, m, flood_head)) return false;
  *flood = std::stoi(m[1]);
  return true;
}

// The end of a line cut by the crash's deadline: the start of some whole
// line.
bool StartOfALine(const std::string& part, size_t payload) {
  const std::string forms[] = {
      "[INFO] [1.000000000] [crash_child]: flood line 1 " + std::string(payload, 'x'),
      "[WARN] [1.000000000] [rclcpp]: 1 log messages dropped: the console did not take them",
      "[INFO] [1.000000000] [crash_child]: info line before the crash",
      "[WARN] [1.000000000] [crash_child]: warn line before the crash"};
  int flood = 0;
  for (const std::string& form : forms) {
    for (size_t i = 0; i <= form.size(); ++i) {
      if (WholeLine(part + form.substr(i), payload, &flood)) return true;
    }
  }
  return false;
}

struct FloodCase {
  const char* how;
  int signo;
  SlowConsole::Kind console;
  size_t payload;     // bytes of x in each flood line
  bool stop_reading;  // shortly after the crash
};

std::string Describe(const FloodCase& c) {
  const char* kinds[] = {"pipe", "socket", "terminal"};
  return std::string(c.how) + ", " + kinds[static_cast<int>(c.console)] + ", lines of " +
         std::to_string(c.payload) + " x" + (c.stop_reading ? ", the console stops reading" : "");
}

// The console's crash handler holds the process for 1 s at most from the
// crash, measured by the child itself from just before the fault to the
// handler's end. The slack is for the handler's last wake-up on a busy
// machine; a rescue with a longer deadline goes past it, and one that
// waits for the console never ends (the deadline below). What follows
// (the kernel ending the threads, this process noticing) is not the
// handler's and only has a deadline.
constexpr auto kRescueLimit = std::chrono::milliseconds(1250);

// The child's "NAME NS" stamp on stdout, on CLOCK_MONOTONIC.
std::optional<std::chrono::nanoseconds> Stamp(const std::string& out, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("(^|\n)" + name + " ([0-9]+)\n"))) {
    return std::nullopt;
  }
  return std::chrono::nanoseconds(std::stoll(m[2]));
}

// A thread logs as fast as it can while another crashes: at the crash the
// buffer is full and the writer in the middle of a write.
void RunFloodCase(const FloodCase& c, int domain) {
  SCOPED_TRACE(Describe(c));
  SlowConsole console(c.console);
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
  std::vector<std::string> args = {c.how, "flood", "stamped"};
  if (c.payload > 100) args.push_back("long");
  ChildProcess child(ChildProcess::Options{CRASH_CHILD_BIN,
                                           args,
                                           {{"ROS_DOMAIN_ID", std::to_string(domain)}},
                                           {"ROS_LOCALHOST_ONLY"},
                                           "",
                                           Output::Captured(),
                                           Output::Descriptor(console.write_end()),
                                           on_stdout});
  console.CloseWriteEnd();
  ASSERT_TRUE(test_support::WaitFor([&] { return crashing.load(); }, std::chrono::seconds(30)));
  const std::optional<int> status = child.WaitExit(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << "still running 30 s after the crash";
  ASSERT_TRUE(WIFSIGNALED(*status)) << test_support::DescribeWaitStatus(*status);
  EXPECT_EQ(WTERMSIG(*status), c.signo);
  const std::string out = child.Stdout();
  const auto crash_at = Stamp(out, "crash at");
  const auto rescued = Stamp(out, "rescued");
  ASSERT_TRUE(crash_at && rescued) << out;
  const auto held =
      std::chrono::duration_cast<std::chrono::milliseconds>(*rescued - *crash_at).count();
  EXPECT_LT(held, kRescueLimit.count()) << held << " ms from the crash to the handler's end";

  std::string err = console.Rest();
  ASSERT_FALSE(err.empty());
  if (c.console == SlowConsole::Kind::kPipe && c.payload < 4096) {
    // Pieces of whole lines, each taken whole or not at all.
    EXPECT_EQ(err.back(), '\n') << "the last line is cut";
  }
  const size_t last_end = err.rfind('\n');
  const std::string cut = err.substr(last_end == std::string::npos ? 0 : last_end + 1);
  EXPECT_TRUE(cut.empty() || StartOfALine(cut, c.payload)) << "last line: " << cut.substr(0, 200);
  err.resize(err.size() - cut.size());
  std::istringstream lines(err);
  int count = 0;
  int last_flood = -1;
  for (std::string line; std::getline(lines, line); ++count) {
    int flood = -1;
    ASSERT_TRUE(WholeLine(line, c.payload, &flood))
        << "line " << count << ": " << line.substr(0, 200) << " ... "
        << line.substr(line.size() > 200 ? line.size() - 200 : 0);
    if (flood >= 0) {
      ASSERT_GT(flood, last_flood) << "line " << count << " comes twice or late";
      last_flood = flood;
    }
  }
  EXPECT_GT(count, c.payload > 100 ? 2 : 100);
}

using Kind = SlowConsole::Kind;

TEST(ConsoleOnCrash, ASlowOrStuckPipeGetsWholeLinesAndTheProcessEndsInTime) {
  std::vector<FloodCase> cases = {
      {"abort", SIGABRT, Kind::kPipe, 100, false},   {"abort", SIGABRT, Kind::kPipe, 100, true},
      {"abort", SIGABRT, Kind::kPipe, 10000, false}, {"abort", SIGABRT, Kind::kPipe, 10000, true},
      {"writer", SIGABRT, Kind::kPipe, 100, false},
  };
#ifndef DC_SANITIZED
  cases.push_back({"segv", SIGSEGV, Kind::kPipe, 100, false});
  cases.push_back({"segv", SIGSEGV, Kind::kPipe, 100, true});
  cases.push_back({"segv", SIGSEGV, Kind::kPipe, 10000, true});
#endif
  for (const FloodCase& c : cases) RunFloodCase(c, 51);
}

TEST(ConsoleOnCrash, ASlowOrStuckSocketGetsWholeLinesAndTheProcessEndsInTime) {
  const FloodCase cases[] = {
      {"abort", SIGABRT, Kind::kSocket, 100, false},
      {"abort", SIGABRT, Kind::kSocket, 10000, false},
      {"abort", SIGABRT, Kind::kSocket, 10000, true},
      {"writer", SIGABRT, Kind::kSocket, 100, false},
  };
  for (const FloodCase& c : cases) RunFloodCase(c, 52);
}

TEST(ConsoleOnCrash, ASlowOrStuckTerminalGetsWholeLinesAndTheProcessEndsInTime) {
  const FloodCase cases[] = {
      {"abort", SIGABRT, Kind::kTerminal, 100, false},
      {"abort", SIGABRT, Kind::kTerminal, 10000, false},
      {"abort", SIGABRT, Kind::kTerminal, 10000, true},
      {"writer", SIGABRT, Kind::kTerminal, 100, false},
  };
  for (const FloodCase& c : cases) RunFloodCase(c, 50);
}

// A pipe of one page (4096 bytes, PIPE_BUF) holds one write of at most a
// page, or several such writes whole, and a read takes all it holds; a
// longer write goes in page by page. So each read ends where a write did,
// or inside a longer one. Lines that piled up while nobody read go out in
// pieces of whole lines of at most PIPE_BUF, which another writer's bytes
// cannot split: every read ends at a line end. Lines of 1001 bytes never
// end a page.
TEST(ConsoleOnAPipe, PendingLinesGoInPiecesOfWholeLinesOfAtMostPipeBuf) {
  constexpr int kLines = 400;
  constexpr size_t kLength = 1001;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETPIPE_SZ, 4096), 4096);
  ChildProcess child(ChildProcess::Options{CONSOLE_CHILD_BIN,
                                           {std::to_string(kLines), std::to_string(kLength)},
                                           {{"RCUTILS_CONSOLE_OUTPUT_FORMAT", "{message}"}},
                                           {},
                                           "",
                                           Output::Captured(),
                                           Output::Descriptor(fds[1]),
                                           nullptr});
  ::close(fds[1]);
  // Read only once every line is in the buffer: the writer has them all
  // pending, far more than a page.
  const bool logged = child.WaitForStdout("logged\n", std::chrono::seconds(30));
  std::string text;
  std::vector<size_t> read_ends;
  char buffer[65536];
  while (logged) {
    pollfd ready = {fds[0], POLLIN, 0};
    if (::poll(&ready, 1, 30000) != 1) break;
    const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    read_ends.push_back(text.size());
  }
  ::close(fds[0]);
  ASSERT_TRUE(logged) << child.Stdout();
  const std::optional<int> status = child.WaitExit(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << test_support::DescribeWaitStatus(*status);

  ASSERT_EQ(text.size(), kLines * kLength);
  for (int i = 0; i < kLines; ++i) {
    char head[16];
    std::snprintf(head, sizeof(head), "line %05d ", i);
    const std::string line = text.substr(i * kLength, kLength);
    ASSERT_EQ(line, head + std::string(kLength - 12, 'x') + "\n") << "line " << i;
  }
  size_t inside = 0;
  std::string first;
  for (size_t end : read_ends) {
    if (text[end - 1] == '\n') continue;
    if (inside++ == 0)
      first = std::to_string(end % kLength) + " bytes into line " + std::to_string(end / kLength);
  }
  EXPECT_EQ(inside, 0u) << inside << " of " << read_ends.size()
                        << " reads end inside a line, the first " << first;
}

}  // namespace
