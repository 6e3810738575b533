/*
 * Starts the diagnostic_center binary as a forked child in a new temporary folder, with its stderr
 * sent to a file there, and lets a test signal it, wait for it and read that file. WaitFor polls a
 * condition every 10 ms. WaitExit reaps the child with a non-blocking waitpid and keeps its status
 * in status_, so later calls and the destructor do not wait on it again. Running is WaitExit with
 * a zero deadline. The destructor kills and reaps a child that is still unreaped, then removes the
 * folder, which holds the file Stderr reads.
 */
#include "node_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef DC_NODE_BIN
#error "DC_NODE_BIN must name the diagnostic_center executable"
#endif

namespace node_test {

// The condition is checked before the deadline, so a zero deadline still calls `done` once: true
// if it already holds, otherwise false after that single check.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

NodeProcess::NodeProcess(int domain_id, const std::vector<std::string>& ros_args) {
  char pattern[] = "/tmp/dc_node_test_XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  std::vector<std::string> args = {DC_NODE_BIN, "--ros-args", "-p", "fault_record_dir:=" + dir_ + "/rec"};
  args.insert(args.end(), ros_args.begin(), ros_args.end());
  const std::string err_path = dir_ + "/stderr";

  // Everything the child needs is built before fork: after it, the child
  // only makes async-signal-safe calls (the test process has threads).
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // A prefix test (rfind at 0) drops any inherited ROS_DOMAIN_ID and ROS_LOCALHOST_ONLY, so the
    // child sees only the domain given here and no localhost-only setting.
    if (entry.rfind("ROS_DOMAIN_ID=", 0) == 0 || entry.rfind("ROS_LOCALHOST_ONLY=", 0) == 0) continue;
    env_strings.push_back(entry);
  }
  env_strings.push_back("ROS_DOMAIN_ID=" + std::to_string(domain_id));
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Exit code 126 marks a failed chdir or stderr redirect and 127 a failed execve, so the wait
    // status tells a setup failure apart from the node's own exit.
    if (chdir(dir_.c_str()) != 0) _exit(126);
    const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
}

NodeProcess::~NodeProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool NodeProcess::WaitExit(std::chrono::milliseconds deadline, int* wait_status) {
  const bool ended = WaitFor(
      [this] {
        if (reaped_) return true;
        // reaped_ is set only once waitpid returns this pid; status_ then holds its wait status
        // and later calls return at once without calling waitpid again.
        if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
        return reaped_;
      },
      deadline);
  if (ended && wait_status != nullptr) *wait_status = status_;
  return ended;
}

void NodeProcess::Signal(int signo) {
  // No signal is sent after reaping, because the pid may then belong to another process.
  if (!reaped_) kill(pid_, signo);
}

bool NodeProcess::Running() { return !WaitExit(std::chrono::milliseconds(0), nullptr); }

std::string NodeProcess::Stderr() const {
  std::ifstream in(dir_ + "/stderr");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace node_test
