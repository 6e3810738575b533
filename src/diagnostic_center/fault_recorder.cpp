#include "diagnostic_center/fault_recorder.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "diagnostic_center/center_logger.h"

namespace fault_recorder {

namespace fs = std::filesystem;

RecordDirResult PrepareRecordDir(const fs::path& dir) {
  const fs::file_status st = fs::status(dir);
  if (fs::exists(st)) {
    return fs::is_directory(st) ? RecordDirResult::kReady : RecordDirResult::kNotDirectory;
  }
  if (fs::create_directories(dir)) {
    fs::permissions(dir, fs::perms(0744), fs::perm_options::replace);
    return RecordDirResult::kReady;
  }
  // Nothing was created: someone else may have made it meanwhile.
  return fs::is_directory(dir) ? RecordDirResult::kReady : RecordDirResult::kNotCreated;
}

bool AppendRecordLines(const fs::path& path, const std::vector<std::string>& lines) {
  std::ofstream out(path, std::ios::out | std::ios::app);
  if (!out.is_open()) {
    return false;
  }
  for (const std::string& line : lines) {
    out << line;
  }
  // Write errors (a full disk) show up when the buffer is flushed at close.
  out.close();
  return !out.fail();
}

std::shared_ptr<FaultRecorder> FaultRecorder::GetInstance() {
  static std::shared_ptr<FaultRecorder> instance(new FaultRecorder());
  return instance;
}

void FaultRecorder::Init(std::shared_ptr<rclcpp::Node> node, const std::string& dir, int64_t seconds,
                         const diagnostic_center::EventConfigMap& config) {
  {
    std::lock_guard<std::mutex> lock(record_mutex_);
    running_ = false;
    record_path_.clear();
    config_ = &config;
  }
  record_timer_.reset();

  switch (PrepareRecordDir(dir)) {
    case RecordDirResult::kReady:
      break;
    case RecordDirResult::kNotDirectory:
      RCLCPP_WARN(diagnostic_center::CenterLogger(), "%s is not a directory, fault recorder init failed",
                  dir.c_str());
      return;
    case RecordDirResult::kNotCreated:
      RCLCPP_WARN(diagnostic_center::CenterLogger(),
                  "%s not exist and create it failed, fault recorder init failed", dir.c_str());
      return;
  }

  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  const fs::path path = fs::path(dir) / FormatLocalTime(now.time_since_epoch().count());
  RCLCPP_INFO(diagnostic_center::CenterLogger(), "fault recorder file path : %s", path.c_str());

  // The timer is made before the recorder accepts events, so a period the
  // timer refuses leaves it idle (and the error ends start-up).
  auto timer = node->create_wall_timer(std::chrono::seconds(seconds), [this]() { RefreshRecord(); });
  {
    std::lock_guard<std::mutex> lock(record_mutex_);
    record_path_ = path;
    running_ = true;
  }
  record_timer_ = std::move(timer);
}

void FaultRecorder::PushRecord(const DiagnosticEvent& event) {
  std::lock_guard<std::mutex> lock(record_mutex_);
  if (running_) {
    record_queue_.push_back(event);
  }
}

void FaultRecorder::RefreshRecord() { WriteQueued(); }

void FaultRecorder::Flush() { WriteQueued(); }

bool FaultRecorder::IsRunning() const {
  std::lock_guard<std::mutex> lock(record_mutex_);
  return running_;
}

fs::path FaultRecorder::RecordPath() const {
  std::lock_guard<std::mutex> lock(record_mutex_);
  return record_path_;
}

void FaultRecorder::WriteQueued() {
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  std::deque<DiagnosticEvent> events;
  fs::path path;
  const diagnostic_center::EventConfigMap* config = nullptr;
  {
    std::lock_guard<std::mutex> lock(record_mutex_);
    if (!running_) {
      return;
    }
    events.swap(record_queue_);
    path = record_path_;
    config = config_;
  }
  std::vector<std::string> lines;
  lines.reserve(events.size());
  for (const DiagnosticEvent& ev : events) {
    const auto it = config->find(diagnostic_center::ConfigKey(ev.event_id));
    if (it == config->end()) {
      continue;
    }
    lines.push_back(FormatRecordLine(ev.header.stamp.sec, ev.event_id, it->second.description, ev.status, ev.msg));
  }
  if (!AppendRecordLines(path, lines)) {
    LogWarn("open or create file : " + path.string() + " failed, lost some fault record");
  }
}

void FaultRecorder::LogWarn(const std::string& text) const {
  RCLCPP_WARN(diagnostic_center::CenterLogger(), "%s", text.c_str());
}

}  // namespace fault_recorder
