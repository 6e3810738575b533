// A program started by a test: the one launcher of the test tree.
#ifndef TESTS_SUPPORT_CHILD_PROCESS_H_
#define TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// Where one output stream of the child goes: kept in memory (the default,
// so a test can wait for a line), written to a file (long logs a failed
// run leaves behind), shared with the test process, or a descriptor of the
// test's (a pipe it reads at its own pace; the test keeps and closes it).
struct Output {
  enum class Kind { kCaptured, kFile, kInherited, kDescriptor };
  Kind kind = Kind::kCaptured;
  std::string path;  // for kFile
  int fd = -1;       // for kDescriptor

  static Output Captured() { return {}; }
  static Output ToFile(const std::string& path) { return {Kind::kFile, path}; }
  static Output Inherited() { return {Kind::kInherited, ""}; }
  static Output Descriptor(int fd) { return {Kind::kDescriptor, "", fd}; }
};

// One child process. It starts in the constructor with default signal
// dispositions and an empty signal mask, whatever the test process has set
// up, and with this process's environment changed by `env` and `unset_env`.
// Captured streams are read by a thread each; a file stream is read back
// from its file. A child still running when the object goes is killed
// (SIGKILL) and reaped, so a failing test leaves no process behind.
//
// Thread safety: the output readers (Stdout, Stderr, WaitForOutput and the
// two WaitFor... helpers) may be called from any thread; starting, signals,
// waits and ReadStdoutLine belong to the thread that owns the object.
class ChildProcess {
 public:
  struct Options {
    std::string program;                     // a path; not looked up in PATH
    std::vector<std::string> args;           // after the program name
    std::map<std::string, std::string> env;  // set, or replaced
    std::vector<std::string> unset_env;      // removed
    std::string working_dir;                 // empty: this process's
    Output out;
    Output err;
    // Called on the reader thread for each complete line of a captured
    // stdout (without its '\n'), for tests that stamp lines as they come.
    std::function<void(const std::string& line)> on_stdout_line;
  };

  // Throws std::runtime_error naming the program when it cannot be started.
  explicit ChildProcess(Options options);
  // The program with `args`, both streams captured, `env` set.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The stream's text so far (a file stream's file); empty when inherited
  // or given as a descriptor.
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until pred(stdout, stderr) holds; false at the timeout.
  bool WaitForOutput(
      const std::function<bool(const std::string& out, const std::string& err)>& pred,
      std::chrono::milliseconds timeout) const;
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const;
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;
  // The next complete stdout line this call has not returned yet, or ""
  // when none comes before the timeout.
  std::string ReadStdoutLine(std::chrono::milliseconds timeout);

  // Sends a signal; false once the child has been reaped.
  bool Signal(int signal_number);
  // The wait status once the child has ended, or nothing when it still runs
  // after `timeout`. Once reaped, returns the same status again at once.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  bool Running();
  // Sends `signal_number` (none when 0) and waits for the end: the exit
  // code, 128 + the signal when killed by one, or -1 when it still runs at
  // the timeout.
  int Stop(int signal_number, std::chrono::milliseconds timeout);

 private:
  void Read(int fd, std::string* into, bool lines);
  std::string Text(const Output& output, const std::string& captured) const;

  Options options_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::string out_;
  std::string err_;
  size_t lines_read_ = 0;  // offset in out_ of ReadStdoutLine's cursor
  std::thread out_reader_;
  std::thread err_reader_;
};

// Runs a program to its end (at most `timeout`), both streams captured:
// its exit code as ChildProcess::Stop gives it, with the text of its
// streams in *out and *err when given.
int RunToEnd(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout,
             std::string* out = nullptr, std::string* err = nullptr);

// "exit N", "killed by signal N" for a wait status.
std::string DescribeWaitStatus(int status);

}  // namespace test_support

#endif  // TESTS_SUPPORT_CHILD_PROCESS_H_
