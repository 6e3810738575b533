/*
 * Runs the task_manage_sink program as a child process on a loopback port and turns each line it
 * prints on stdout into a parsed upload. The constructor starts the child and a reader thread,
 * then polls under the mutex until the reader has seen the listening line that sets the address.
 * ReadLoop splits stdout into lines, and TakeLine stores each as the address, a parsed upload or a
 * bad line. Uploads and BadLines return copies under the same mutex, so tests can poll them while
 * the reader keeps appending.
 */
#include "sink_process.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <google/protobuf/util/json_util.h>

namespace system_test {

namespace {

constexpr const char* kListening = "task_manage_sink listening on ";

}  // namespace

// Accepts only {"method":"<name>","request":<json>}, where the request is everything up to the
// final brace; e.g. {"method":"X","request":{}} gives method "X" and json "{}", then fails because
// X is neither known method.
bool ParseUploadLine(const std::string& line, Upload* upload) {
  const std::string method_key = "{\"method\":\"";
  const std::string request_key = "\",\"request\":";
  if (line.compare(0, method_key.size(), method_key) != 0) return false;
  const auto method_end = line.find(request_key, method_key.size());
  if (method_end == std::string::npos || line.empty() || line.back() != '}') return false;
  upload->method = line.substr(method_key.size(), method_end - method_key.size());
  const std::string json =
      line.substr(method_end + request_key.size(), line.size() - 1 - (method_end + request_key.size()));
  google::protobuf::Message* target = nullptr;
  if (upload->method == "UploadHistoryFailure") {
    target = &upload->history;
  } else if (upload->method == "UploadCurrentFailures") {
    target = &upload->current;
  } else {
    return false;
  }
  return google::protobuf::util::JsonStringToMessage(json, target).ok();
}

SinkProcess::SinkProcess(const std::string& program, const std::string& stderr_path,
                         std::chrono::milliseconds timeout) {
  ChildProcess::Options options;
  // Port 0 lets the system pick a free port; the real one arrives in the listening line.
  options.argv = {program, "--listen", "127.0.0.1:0"};
  options.stdout_pipe = true;
  options.stderr_path = stderr_path;
  process_ = std::make_unique<ChildProcess>(options);
  reader_ = std::thread([this] { ReadLoop(); });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (listening_) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Killing the child makes read hit end of file, so the reader thread can be joined before
  // throwing; a still-joinable std::thread would terminate the process when destroyed.
  process_->Signal(SIGKILL);
  process_->WaitExit(std::chrono::seconds(5));
  reader_.join();
  throw std::runtime_error("task_manage_sink did not report its listening port");
}

SinkProcess::~SinkProcess() {
  // The reader thread only ends once the child has exited, so the child must be stopped before the
  // join.
  if (process_->Running()) {
    process_->Signal(SIGTERM);
    if (!process_->WaitExit(std::chrono::seconds(3))) {
      process_->Signal(SIGKILL);
      process_->WaitExit(std::chrono::seconds(3));
    }
  }
  if (reader_.joinable()) reader_.join();
}

std::vector<Upload> SinkProcess::Uploads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return uploads_;
}

std::vector<std::string> SinkProcess::BadLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bad_lines_;
}

void SinkProcess::ReadLoop() {
  // Ends at end of file, that is once the sink has exited.
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(process_->stdout_fd(), buffer, sizeof(buffer));
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    // Complete lines go to TakeLine; an unfinished tail stays in pending_ until the next read
    // completes it.
    for (size_t nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n', start)) {
      TakeLine(pending_.substr(start, nl - start));
      start = nl + 1;
    }
    pending_.erase(0, start);
  }
}

void SinkProcess::TakeLine(const std::string& line) {
  // Only the first listening line sets the address; a later one falls through and becomes a bad
  // line.
  if (!listening_ && line.compare(0, std::string(kListening).size(), kListening) == 0) {
    address_ = line.substr(std::string(kListening).size());
    listening_ = true;
    return;
  }
  Upload upload;
  // Stamped on the steady clock so tests can keep only uploads received after a step started.
  upload.received = std::chrono::steady_clock::now();
  if (ParseUploadLine(line, &upload)) {
    uploads_.push_back(std::move(upload));
  } else {
    bad_lines_.push_back(line);
  }
}

}  // namespace system_test
