// task_manage_sink, the stand-in upload server, as a process of a test.
#ifndef TESTS_SUPPORT_SINK_PROCESS_H_
#define TESTS_SUPPORT_SINK_PROCESS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "child_process.h"
#include "cloud/operate_diagnostic.pb.h"

namespace test_support {

// One upload the sink received, parsed back from its JSON line.
struct Upload {
  std::string method;                          // "UploadHistoryFailure" or "UploadCurrentFailures"
  manage_task_map::DiagEventInfo history;      // for UploadHistoryFailure
  manage_task_map::DiagEventInfoList current;  // for UploadCurrentFailures
  std::chrono::steady_clock::time_point received;
};

// Parses one sink line; false when it is not a well-formed upload line.
bool ParseUploadLine(const std::string& line, Upload* upload);

// The sink listening on a free loopback port, each stdout line parsed as
// it arrives. A line that is neither the listening line nor a well-formed
// upload is kept in BadLines(). Stopped with SIGTERM (SIGKILL when that
// does not end it) when the object goes.
//
// Thread safety: the accessors may be called from any thread.
class SinkProcess {
 public:
  // Starts `program --listen 127.0.0.1:0 extra_args...`, its stderr
  // captured or, when `stderr_path` is given, in that file, and waits up
  // to `timeout` for its listening line; throws std::runtime_error when it
  // does not come.
  explicit SinkProcess(const std::string& program, const std::vector<std::string>& extra_args = {},
                       const std::string& stderr_path = "",
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~SinkProcess();
  SinkProcess(const SinkProcess&) = delete;
  SinkProcess& operator=(const SinkProcess&) = delete;

  const std::string& address() const { return address_; }  // "127.0.0.1:<port>"
  std::vector<Upload> Uploads() const;
  std::vector<std::string> BadLines() const;
  // Waits until an upload received so far satisfies `pred`.
  bool WaitForUpload(const std::function<bool(const Upload&)>& pred,
                     std::chrono::milliseconds timeout) const;
  ChildProcess& process() { return *process_; }

 private:
  void TakeLine(const std::string& line);

  mutable std::mutex mutex_;
  bool listening_ = false;
  std::string listen_address_;
  std::vector<Upload> uploads_;
  std::vector<std::string> bad_lines_;
  std::string address_;
  std::unique_ptr<ChildProcess> process_;  // last: its reader calls TakeLine
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_SINK_PROCESS_H_
