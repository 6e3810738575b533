#ifndef SYSTEM_TEST_SINK_PROCESS_H_
#define SYSTEM_TEST_SINK_PROCESS_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "cloud/operate_diagnostic.pb.h"

namespace system_test {

// One upload the sink received, parsed back from its JSON line.
struct Upload {
  std::string method;                          // "UploadHistoryFailure" or "UploadCurrentFailures"
  manage_task_map::DiagEventInfo history;      // for UploadHistoryFailure
  manage_task_map::DiagEventInfoList current;  // for UploadCurrentFailures
  std::chrono::steady_clock::time_point received;
};

// task_manage_sink on a free loopback port, its stdout read on a thread of
// its own. A line that is not a well-formed upload is kept in BadLines().
class SinkProcess {
 public:
  // Starts the sink and waits (up to `timeout`) for its listening line;
  // throws std::runtime_error when it does not come.
  SinkProcess(const std::string& program, const std::string& stderr_path, std::chrono::milliseconds timeout);
  ~SinkProcess();

  const std::string& address() const { return address_; }  // "127.0.0.1:<port>"
  std::vector<Upload> Uploads() const;
  std::vector<std::string> BadLines() const;
  ChildProcess& process() { return *process_; }

 private:
  void ReadLoop();
  void TakeLine(const std::string& line);

  std::unique_ptr<ChildProcess> process_;
  std::string address_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string pending_;
  bool listening_ = false;
  std::vector<Upload> uploads_;
  std::vector<std::string> bad_lines_;
};

// Parses one sink line; false when it is not an upload line.
bool ParseUploadLine(const std::string& line, Upload* upload);

}  // namespace system_test

#endif  // SYSTEM_TEST_SINK_PROCESS_H_
