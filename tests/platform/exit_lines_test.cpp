// Lines logged after main returns (by a static object's destructor on the
// main thread, whose thread-locals are gone by then, and by a thread's own
// thread-local destructor) are written before the process ends, and the
// process ends with main's status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace {

using std::chrono::milliseconds;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ConsoleAtExit, LinesLoggedAfterMainReturnsAreWrittenBeforeTheProcessEnds) {
  int console[2];
  ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
  test_support::ChildProcess::Options options;
  options.program = EXIT_LINES_CHILD_BIN;
  options.err = test_support::Output::Descriptor(console[1]);
  test_support::ChildProcess child(options);
  ::close(console[1]);
  // The console takes nothing until the child's last line is logged, then
  // 4 KiB a millisecond: the lines before it take longer to go than the
  // process takes to end, unless it waits for them.
  const bool logged = child.WaitForStdout("logged\n", milliseconds(20000));
  std::string err;
  char buffer[4096];
  for (ssize_t n; (n = ::read(console[0], buffer, sizeof(buffer))) != 0;) {
    if (n > 0) {
      err.append(buffer, static_cast<size_t>(n));
      std::this_thread::sleep_for(milliseconds(1));
    } else if (errno != EINTR) {
      break;
    }
  }
  ::close(console[0]);
  const std::optional<int> ended = child.WaitExit(milliseconds(20000));
  ASSERT_TRUE(ended.has_value()) << "still running 20 s after its start";
  EXPECT_TRUE(logged);
  EXPECT_EQ(*ended, 0) << test_support::DescribeWaitStatus(*ended);
  const std::vector<std::string> lines = Lines(err);
  ASSERT_EQ(lines.size(), 1103u) << err.substr(err.size() > 2000 ? err.size() - 2000 : 0);
  const std::string head = R"(\[INFO\] \[[0-9]+\.[0-9]{9}\] \[exit_lines_child\]: )";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(head + "line of a thread"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(head + "line of a thread on its way out")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[1101], std::regex(head + "line 1099 f{100}"))) << lines[1101];
  EXPECT_TRUE(
      std::regex_match(lines[1102], std::regex(head + "line of a static object's destructor")))
      << lines[1102];
}

}  // namespace
