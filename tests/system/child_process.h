#ifndef SYSTEM_TEST_CHILD_PROCESS_H_
#define SYSTEM_TEST_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace system_test {

// One program started by a test. Its stdout goes to a pipe the test reads
// (stdout_pipe) or to a file; stderr to a file (or is inherited when no
// path is given). A child still running when the object goes is killed and
// reaped, so a failing test leaves no process behind.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::vector<std::string> env;  // "NAME=VALUE", added to (or replacing in) this process's environment
    bool stdout_pipe = false;
    std::string stdout_path;  // used when stdout_pipe is false; empty: inherited
    std::string stderr_path;  // empty: inherited
  };

  // Throws std::runtime_error naming the program when it cannot be started.
  explicit ChildProcess(const Options& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Read end of the stdout pipe; -1 without one. Owned by this object.
  int stdout_fd() const { return stdout_fd_; }

  bool Signal(int signal_number);
  // The wait status once the child has ended, or nothing when it is still
  // running after `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  bool Running();

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::optional<int> status_;
};

// "exit N", "killed by signal N" for a wait status.
std::string DescribeWaitStatus(int status);

}  // namespace system_test

#endif  // SYSTEM_TEST_CHILD_PROCESS_H_
