// A program started with stdin, stdout and stderr closed holds /dev/null on
// each, not a descriptor a library opened before main (gRPC opens an
// eventfd in its static initialisers), so that nothing it opens takes
// descriptor 2 and has console text written into it; a stop signal and a
// crash still end it at once. The layer's own child, the node and the sink
// (both with gRPC).
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "node_params.h"
#include "temp_dir.h"
#include "wait.h"

namespace {

using std::chrono::milliseconds;

#ifdef DC_SANITIZED
constexpr auto kEndLimit = std::chrono::seconds(3);
#else
constexpr auto kEndLimit = std::chrono::seconds(1);
#endif
// The node's and the sink's orderly stops (the node's writes its record and
// ends DDS and gRPC) on a busy machine.
constexpr auto kStopLimit = kEndLimit * 3;

// The node's domain.
constexpr int kDomain = 86;

// What descriptor `fd` of process `pid` is: its /proc link, or "closed".
std::string Descriptor(pid_t pid, int fd) {
  char target[PATH_MAX] = {};
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "closed";
}

struct Case {
  const char* name;
  std::string program;
  std::vector<std::string> args;
  // Redirections of the shell that starts it, and the descriptors they close.
  const char* closing;
  std::vector<int> closed;
  // Started: past its static initialisers and main's first steps.
  std::function<bool(const test_support::ChildProcess&)> ready;
  bool abort;  // ends by its own abort instead of SIGTERM
  std::chrono::seconds end_limit;
};

TEST(ClosedStandardDescriptors, AreDevNullAndTheProcessStillEndsAtOnce) {
  test_support::TempDir dir("closed_stdio_test_");
  const std::string report = dir.File("fds");
  const std::string record_dir = dir.File("rec");
  const auto reported = [&](const test_support::ChildProcess&) {
    return std::filesystem::exists(report);
  };
  const std::vector<Case> cases = {
      {"layer child, stop signal",
       CLOSED_STDIO_CHILD_BIN,
       {report, "term"},
       "<&- >&- 2>&-",
       {0, 1, 2},
       reported,
       false,
       kEndLimit},
      {"layer child, crash",
       CLOSED_STDIO_CHILD_BIN,
       {report, "abort"},
       "<&- >&- 2>&-",
       {0, 1, 2},
       reported,
       true,
       kEndLimit},
      {"node",
       DC_NODE_BIN,
       {"--ros-args", "-p", "diag_event_list:=[17]", "-p", "fault_record_dir:=" + record_dir, "-p",
        "diag_event_upload_addr:=" + test_support::UnservedUploadAddr(dir.path().string())},
       "<&- >&- 2>&-",
       {0, 1, 2},
       // Its record file is made by the last step of its start.
       [&](const test_support::ChildProcess&) {
         return !test_support::ListFiles(record_dir).empty();
       },
       false,
       kStopLimit},
      // Its stdout tells that it listens.
      {"sink",
       TASK_MANAGE_SINK_BIN,
       {"--listen", "127.0.0.1:0"},
       "<&- 2>&-",
       {0, 2},
       [](const test_support::ChildProcess& sink) {
         return sink.Stdout().find("listening on") != std::string::npos;
       },
       false,
       kStopLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(report);
    test_support::ChildProcess::Options options;
    options.program = "/bin/sh";
    options.args = {"-c", std::string("exec \"$0\" \"$@\" ") + c.closing, c.program};
    options.args.insert(options.args.end(), c.args.begin(), c.args.end());
    options.env = {{"ROS_DOMAIN_ID", std::to_string(kDomain)}};
    options.unset_env = {"ROS_LOCALHOST_ONLY"};
    options.out = test_support::Output::Inherited();
    options.err = test_support::Output::Inherited();
    if (std::find(c.closed.begin(), c.closed.end(), 1) == c.closed.end()) {
      options.out = test_support::Output::Captured();
    }
    test_support::ChildProcess child(options);
    ASSERT_TRUE(test_support::WaitFor([&] { return c.ready(child); }, milliseconds(15000)));
    const auto started = std::chrono::steady_clock::now();
    // The layer's child says what it holds (it may have aborted by now).
    const std::vector<std::string> reported_fds = test_support::ReadLines(report);
    for (int fd : c.closed) {
      const std::string held =
          c.program == CLOSED_STDIO_CHILD_BIN
              ? (reported_fds.size() == 3 ? reported_fds[static_cast<size_t>(fd)] : "no report")
              : Descriptor(child.pid(), fd);
      EXPECT_EQ(held, "/dev/null") << "descriptor " << fd;
    }
    if (!c.abort) child.Signal(SIGTERM);
    const std::optional<int> ended = child.WaitExit(milliseconds(10000));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(ended.has_value());
    if (!c.abort) {
      EXPECT_EQ(*ended, 0) << test_support::DescribeWaitStatus(*ended);
    } else {
      EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGABRT)
          << test_support::DescribeWaitStatus(*ended);
    }
    EXPECT_LT(took, c.end_limit) << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
  }
}

}  // namespace
