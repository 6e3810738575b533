// A node stopped with gRPC's or Cyclone DDS's own tracing on, whose last
// lines come while its objects are destroyed after main returns, ends with
// status 0 in time on a file, a pipe, a terminal and a console nobody
// reads, and on those that are read the library's last line is there (or a
// count of dropped lines after it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "child_process.h"
#include "console_fd.h"
#include "full_fifo.h"
#include "node_options.h"
#include "temp_dir.h"
#include "wait.h"

namespace {

using std::chrono::milliseconds;

constexpr int kDomain = 87;

// An orderly stop, the exit flush's 250 ms and the libraries' own lines at
// their finest, on a busy machine (3.5 s seen with 16 processes busy on 8
// cores): what fails is a stop that never ends.
constexpr auto kTracedStopLimit = node_test::kStopLimit * 10;

struct Tracing {
  const char* name;
  std::map<std::string, std::string> env;
  // Logged by the library as the node's objects are destroyed, last.
  const char* last_line;
};

const Tracing kTracings[] = {
    {"gRPC",
     {{"GRPC_VERBOSITY", "DEBUG"}, {"GRPC_TRACE", "all"}},
     "[grpc]: EXECUTOR Executor::ShutdownAll() done\n"},
    // On the layer's loopback configuration, which the node takes first.
    {"Cyclone DDS",
     {{"CYCLONEDDS_URI",
       "<CycloneDDS><Domain Id=\"any\"><Tracing><Verbosity>finest</Verbosity>"
       "<OutputFile>stderr</OutputFile></Tracing></Domain></CycloneDDS>"}},
     "[cyclonedds]: Finis.\n"},
};

enum class ConsoleKind { kFile, kPipe, kTerminal, kStalled };

const char* Describe(ConsoleKind kind) {
  switch (kind) {
    case ConsoleKind::kFile:
      return "file";
    case ConsoleKind::kPipe:
      return "pipe";
    case ConsoleKind::kTerminal:
      return "terminal";
    case ConsoleKind::kStalled:
      return "console nobody reads";
  }
  return "";
}

// The node's stderr. A pipe or a terminal is read as fast as it comes by a
// thread of the test until the node has gone.
class Console {
 public:
  Console(ConsoleKind kind, const test_support::TempDir& dir) : kind_(kind) {
    if (kind == ConsoleKind::kFile) {
      path_ = dir.File("stderr");
    } else if (kind == ConsoleKind::kStalled) {
      fifo_.emplace(dir);
    } else if (kind == ConsoleKind::kPipe) {
      if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    } else {
      test_support::OpenRawPty(fds_);
    }
    if (fds_[0] >= 0) {
      reader_ = std::thread([this] { test_support::AppendUntilEnd(fds_[0], text_); });
    }
  }
  ~Console() {
    CloseWriteEnd();
    if (reader_.joinable()) reader_.join();
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  test_support::Output output() const {
    if (kind_ == ConsoleKind::kFile) return test_support::Output::ToFile(path_);
    if (kind_ == ConsoleKind::kStalled) return test_support::Output::ToFile(fifo_->path());
    return test_support::Output::Descriptor(fds_[1]);
  }
  // Once the node has it.
  void CloseWriteEnd() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  bool read() const { return kind_ != ConsoleKind::kStalled; }
  // Everything the console got, once the node has gone.
  std::string Text() {
    if (kind_ == ConsoleKind::kFile) return test_support::ReadFile(path_);
    if (reader_.joinable()) reader_.join();
    return text_;
  }

 private:
  ConsoleKind kind_;
  std::string path_;
  std::optional<test_support::FullFifo> fifo_;
  int fds_[2] = {-1, -1};
  std::string text_;  // the reader's until it is joined
  std::thread reader_;
};

// Whether `text` ends with a count of dropped lines.
bool EndsWithDropNotice(const std::string& text) {
  const size_t start = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
  return text.find("log messages dropped: the console did not take them", start) !=
         std::string::npos;
}

TEST(NodeTracedStop, EndsWithStatusZeroAndTheLibrariesLastLines) {
  for (const Tracing& tracing : kTracings) {
    for (ConsoleKind kind :
         {ConsoleKind::kFile, ConsoleKind::kPipe, ConsoleKind::kTerminal, ConsoleKind::kStalled}) {
      SCOPED_TRACE(std::string(tracing.name) + " tracing, " + Describe(kind));
      test_support::TempDir dir("dc_node_test_");
      Console console(kind, dir);
      auto options = node_test::NodeOptions(dir, kDomain, {"-p", "diag_event_list:=[17]"});
      for (const auto& [name, value] : tracing.env) options.env[name] = value;
      options.err = console.output();
      test_support::ChildProcess node(options);
      console.CloseWriteEnd();
      // Its record file is made by the last step of its start (slow with
      // every trace line on, under the sanitizers on a busy machine).
      ASSERT_TRUE(test_support::WaitFor(
          [&] { return !test_support::ListFiles(dir.path() / "rec").empty(); },
          milliseconds(60000)));
      const auto sent = std::chrono::steady_clock::now();
      ASSERT_TRUE(node.Signal(SIGTERM));
      const std::optional<int> ended = node.WaitExit(milliseconds(60000));
      const auto took = std::chrono::steady_clock::now() - sent;
      ASSERT_TRUE(ended.has_value()) << "still running 60 s after SIGTERM";
      EXPECT_EQ(*ended, 0) << test_support::DescribeWaitStatus(*ended);
      EXPECT_LT(took, kTracedStopLimit)
          << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
      if (!console.read()) continue;
      const std::string text = console.Text();
      EXPECT_TRUE(text.find(tracing.last_line) != std::string::npos || EndsWithDropNotice(text))
          << "the console's last 2000 bytes:\n"
          << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
    }
  }
}

}  // namespace
