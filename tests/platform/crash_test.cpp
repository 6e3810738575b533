// A process that logs inside a callback and then crashes: the lines are on
// stderr, and the exit status is still the signal's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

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

}  // namespace
