/*
 * Runs task_manage_sink as a child process and turns its stdout into records. Each stdout line
 * reaches TakeLine on the reader thread. The first line with the listening prefix gives the
 * address; later lines are parsed by ParseUploadLine into Upload records or kept as bad lines, all
 * under mutex_. The constructor blocks until the address is reported, so address_ is set before
 * any caller sees the object.
 */
#include "sink_process.h"

#include <signal.h>

#include <stdexcept>

#include <google/protobuf/util/json_util.h>

#include "wait.h"

namespace test_support {

namespace {

constexpr const char* kListening = "task_manage_sink listening on ";

}  // namespace

// Expects exactly {"method":"NAME","request":JSON}. For example,
// {"method":"UploadCurrentFailures","request":{...}} gives the method UploadCurrentFailures and
// the JSON between that key and the final brace. Other methods or a malformed JSON body return
// false, though upload->method may already be set.
bool ParseUploadLine(const std::string& line, Upload* upload) {
  const std::string method_key = "{\"method\":\"";
  const std::string request_key = "\",\"request\":";
  if (line.compare(0, method_key.size(), method_key) != 0) return false;
  const auto method_end = line.find(request_key, method_key.size());
  if (method_end == std::string::npos || line.back() != '}') return false;
  upload->method = line.substr(method_key.size(), method_end - method_key.size());
  const std::string json = line.substr(method_end + request_key.size(),
                                       line.size() - 1 - (method_end + request_key.size()));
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

SinkProcess::SinkProcess(const std::string& program, const std::vector<std::string>& extra_args,
                         const std::string& stderr_path, std::chrono::milliseconds timeout) {
  ChildProcess::Options options;
  options.program = program;
  // Port 0 lets the system pick a free port, which the sink then reports on stdout.
  options.args = {"--listen", "127.0.0.1:0"};
  options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
  if (!stderr_path.empty()) options.err = Output::ToFile(stderr_path);
  options.on_stdout_line = [this](const std::string& line) { TakeLine(line); };
  process_ = std::make_unique<ChildProcess>(std::move(options));
  const bool listening = WaitFor(
      [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        return listening_;
      },
      timeout);
  if (!listening) {
    throw std::runtime_error("task_manage_sink did not report its listening port: " +
                             process_->Stderr());
  }
  std::lock_guard<std::mutex> lock(mutex_);
  address_ = listen_address_;
}

SinkProcess::~SinkProcess() {
  // SIGTERM first, with three seconds to end; only a child still running after that gets SIGKILL.
  if (process_->Stop(SIGTERM, std::chrono::seconds(3)) < 0)
    process_->Stop(SIGKILL, std::chrono::seconds(3));
}

std::vector<Upload> SinkProcess::Uploads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return uploads_;
}

std::vector<std::string> SinkProcess::BadLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bad_lines_;
}

bool SinkProcess::WaitForUpload(const std::function<bool(const Upload&)>& pred,
                                std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&] {
        for (const Upload& u : Uploads()) {
          if (pred(u)) return true;
        }
        return false;
      },
      timeout);
}

void SinkProcess::TakeLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the first listening line is taken; a repeated one is handled as an upload line and ends
  // up in bad_lines_.
  if (!listening_ && line.compare(0, std::string(kListening).size(), kListening) == 0) {
    listen_address_ = line.substr(std::string(kListening).size());
    listening_ = true;
    return;
  }
  Upload upload;
  upload.received = std::chrono::steady_clock::now();
  if (ParseUploadLine(line, &upload)) {
    uploads_.push_back(std::move(upload));
  } else {
    bad_lines_.push_back(line);
  }
}

}  // namespace test_support
