// Starts build/diagnostic_center as a child process on loopback, with its
// own ROS_DOMAIN_ID and a temporary working folder, and stops it at the end.
#ifndef TESTS_NODE_NODE_PROCESS_H_
#define TESTS_NODE_NODE_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace node_test {

// Waits until `done` holds or the deadline passes; true when it held.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline);

class NodeProcess {
 public:
  // `ros_args` follow "--ros-args"; "fault_record_dir" points into the
  // process's own temporary folder unless a test sets it.
  NodeProcess(int domain_id, const std::vector<std::string>& ros_args);
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // Waits for the process to end; true with its wait status when it did.
  bool WaitExit(std::chrono::milliseconds deadline, int* wait_status);
  void Signal(int signo);
  bool Running();
  std::string Stderr() const;
  const std::string& dir() const { return dir_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string dir_;
};

}  // namespace node_test

#endif  // TESTS_NODE_NODE_PROCESS_H_
