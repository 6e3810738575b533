// A process of the layer started with stdin, stdout and stderr closed holds
// /dev/null on each once rclcpp::init returns, so that its signal pipe (or
// anything it opens) never takes descriptor 2 and has console text written
// into it; a stop signal and a crash still end it at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"
#include "wait.h"

namespace {

using std::chrono::milliseconds;

#ifdef DC_SANITIZED
constexpr auto kEndLimit = std::chrono::seconds(3);
#else
constexpr auto kEndLimit = std::chrono::seconds(1);
#endif

TEST(ClosedStandardDescriptors, AreDevNullAndTheProcessStillEndsAtOnce) {
  for (const char* how : {"term", "abort"}) {
    SCOPED_TRACE(how);
    test_support::TempDir dir("closed_stdio_test_");
    const std::string report = dir.File("fds");
    test_support::ChildProcess::Options options;
    options.program = "/bin/sh";
    options.args = {"-c", "exec \"$0\" \"$@\" <&- >&- 2>&-", CLOSED_STDIO_CHILD_BIN, report, how};
    options.out = test_support::Output::Inherited();
    options.err = test_support::Output::Inherited();
    test_support::ChildProcess child(options);
    ASSERT_TRUE(test_support::WaitFor([&] { return std::filesystem::exists(report); },
                                      milliseconds(10000)));
    const auto reported = std::chrono::steady_clock::now();
    EXPECT_EQ(test_support::ReadLines(report),
              (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
    if (std::string(how) == "term") child.Signal(SIGTERM);
    const std::optional<int> ended = child.WaitExit(milliseconds(10000));
    const auto took = std::chrono::steady_clock::now() - reported;
    ASSERT_TRUE(ended.has_value());
    if (std::string(how) == "term") {
      EXPECT_EQ(*ended, 0) << test_support::DescribeWaitStatus(*ended);
    } else {
      EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGABRT)
          << test_support::DescribeWaitStatus(*ended);
    }
    EXPECT_LT(took, kEndLimit) << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
  }
}

}  // namespace
