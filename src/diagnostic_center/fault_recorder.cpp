#include "diagnostic_center/fault_recorder.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "diagnostic_center/event_config.h"

namespace fault_recorder {

namespace fs = std::filesystem;

std::string EscapeRecordText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\\') {
      out += "\\\\";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b == 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof(hex), "\\x%02X", b);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatLocalTime(int64_t sec) {
  const auto t = static_cast<std::time_t>(sec);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) {
    // Out of the C library's range; keep the raw number rather than nothing.
    return std::to_string(sec);
  }
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d_%H-%M-%S", &tm);
  return std::string(buf, n);
}

std::string FormatRecordLine(int64_t stamp_sec, int32_t event_id, const std::string& description,
                             int32_t status, const std::string& message) {
  std::ostringstream line;
  line << FormatLocalTime(stamp_sec) << " fault_id : " << event_id
       << ", fault_desc : " << EscapeRecordText(description)
       << ", status : " << (status == 1 ? "fault" : "passed")
       << ", event_msg : " << EscapeRecordText(message) << '\n';
  return line.str();
}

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

void FaultRecorder::Init(std::shared_ptr<rclcpp::Node> node, const std::string& dir, int64_t seconds) {
  {
    std::lock_guard<std::mutex> lock(record_mutex_);
    running_ = false;
    record_path_.clear();
  }
  record_timer_.reset();
  node_ = node;

  switch (PrepareRecordDir(dir)) {
    case RecordDirResult::kReady:
      break;
    case RecordDirResult::kNotDirectory:
      RCLCPP_WARN(node->get_logger(), "%s is not a directory, fault recorder init failed", dir.c_str());
      return;
    case RecordDirResult::kNotCreated:
      RCLCPP_WARN(node->get_logger(), "%s not exist and create it failed, fault recorder init failed",
                  dir.c_str());
      return;
  }

  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  const fs::path path = fs::path(dir) / FormatLocalTime(now.time_since_epoch().count());
  RCLCPP_INFO(node->get_logger(), "fault recorder file path : %s", path.c_str());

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
  {
    std::lock_guard<std::mutex> lock(record_mutex_);
    if (!running_) {
      return;
    }
    events.swap(record_queue_);
    path = record_path_;
  }
  std::vector<std::string> lines;
  lines.reserve(events.size());
  for (const DiagnosticEvent& ev : events) {
    const auto it = diagnostic_center::event_config_map.find(diagnostic_center::ConfigKey(ev.event_id));
    if (it == diagnostic_center::event_config_map.end()) {
      continue;
    }
    lines.push_back(FormatRecordLine(ev.header.stamp.sec, ev.event_id, it->second.description, ev.status, ev.msg));
  }
  if (!AppendRecordLines(path, lines)) {
    LogWarn("open or create file : " + path.string() + " failed, lost some fault record");
  }
}

void FaultRecorder::LogWarn(const std::string& text) const {
  if (auto node = node_.lock()) {
    RCLCPP_WARN(node->get_logger(), "%s", text.c_str());
  }
}

}  // namespace fault_recorder
