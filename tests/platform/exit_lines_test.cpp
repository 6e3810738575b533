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
#include "console_fd.h"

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
  // nothing for 30 ms more, then everything: the lines before that one go
  // only if the process waits for them.
  const bool logged = child.WaitForStdout("logged\n", milliseconds(20000));
  std::this_thread::sleep_for(milliseconds(30));
  std::string err;
  test_support::AppendUntilEnd(console[0], err);
  ::close(console[0]);
  const std::optional<int> ended = child.WaitExit(milliseconds(20000));
  ASSERT_TRUE(ended.has_value()) << "still running 20 s after its start";
  EXPECT_TRUE(logged);
  EXPECT_EQ(*ended, 0) << test_support::DescribeWaitStatus(*ended);
  const std::vector<std::string> lines = Lines(err);
  ASSERT_EQ(lines.size(), 583u) << err.substr(err.size() > 2000 ? err.size() - 2000 : 0);
  const std::string head = R"(\[INFO\] \[[0-9]+\.[0-9]{9}\] \[exit_lines_child\]: )";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(head + "line of a thread"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(head + "line of a thread on its way out")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[581], std::regex(head + "line 579 f{100}"))) << lines[581];
  EXPECT_TRUE(
      std::regex_match(lines[582], std::regex(head + "line of a static object's destructor")))
      << lines[582];
}

}  // namespace
