#ifndef TESTS_UPLOAD_CHILD_PROCESS_H_
#define TESTS_UPLOAD_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A child process with its stdout and stderr collected by reader threads,
// so tests can wait for output with a deadline. Killed (SIGKILL) when the
// object goes and it still runs.
class ChildProcess {
 public:
  // env: variables set (or replaced) in the child's environment.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::string Stdout() const;
  std::string Stderr() const;

  // Waits until pred(stdout, stderr) holds; false at the timeout.
  bool WaitFor(const std::function<bool(const std::string& out, const std::string& err)>& pred,
               std::chrono::milliseconds timeout) const;
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const;

  // Sends sig (none when 0) and waits for the end. Returns the exit code,
  // 128 + signal when killed, or -1 when it still runs at the timeout.
  int Stop(int sig, std::chrono::milliseconds timeout);

 private:
  void Read(int fd, std::string* into);

  pid_t pid_ = -1;
  bool reaped_ = false;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::string out_;
  std::string err_;
  std::thread out_reader_;
  std::thread err_reader_;
};

// Runs a program to its end (at most timeout) and returns its exit code
// (-1 on time-out), with its output in *out and *err when given.
int RunToEnd(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout,
             std::string* out = nullptr, std::string* err = nullptr);

#endif  // TESTS_UPLOAD_CHILD_PROCESS_H_
