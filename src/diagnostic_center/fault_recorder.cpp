#include "diagnostic_center/fault_recorder.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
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

namespace {

// Appends one batch to a record file so that the file only ever holds
// whole lines: what a failed batch wrote is cut back off before the file is
// closed, and a fragment found at the end when opening (a batch that could
// not be cut back, a crash part-way) is cut off before anything is added.
class RecordAppender {
 public:
  explicit RecordAppender(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return;
    struct stat st {};
    ok_ = ::fstat(fd_, &st) == 0 && CutTrailingFragment(static_cast<off_t>(st.st_size));
  }
  ~RecordAppender() { Finish(); }
  RecordAppender(const RecordAppender&) = delete;
  RecordAppender& operator=(const RecordAppender&) = delete;

  // After a failure the rest of the batch is not written.
  void Write(std::string_view data) {
    while (ok_ && !data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        ok_ = false;
      } else {
        data.remove_prefix(static_cast<size_t>(n));
      }
    }
  }

  // Closes the file; true when it opened and the whole batch is in it.
  bool Finish() {
    if (fd_ < 0) return false;
    if (!ok_ && start_ >= 0) {
      // Cutting back frees the space, so it works on a full disk too; if it
      // still fails, the next batch finds the fragment and cuts it then.
      while (::ftruncate(fd_, start_) != 0 && errno == EINTR) {
      }
    }
    if (::close(fd_) != 0) ok_ = false;
    fd_ = -1;
    return ok_;
  }

 private:
  // Leaves the file ending in a newline (or empty) and remembers its size.
  bool CutTrailingFragment(off_t size) {
    off_t end = size;
    char buf[4096];
    while (end > 0) {
      const off_t from =
          end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
      const ssize_t n = ::pread(fd_, buf, static_cast<size_t>(end - from), from);
      if (n < 0 && errno == EINTR) continue;
      if (n != end - from) return false;
      const void* nl = ::memrchr(buf, '\n', static_cast<size_t>(n));
      if (nl != nullptr) {
        end = from + (static_cast<const char*>(nl) - buf) + 1;
        break;
      }
      end = from;
    }
    if (end != size && ::ftruncate(fd_, end) != 0) return false;
    start_ = end;
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  off_t start_ = -1;  // the size before this batch
};

// Size of the pieces a tick's text is written in: the formatted batch never
// sits in memory whole.
constexpr size_t kWriteChunkBytes = 256 * 1024;

}  // namespace

bool AppendRecordLines(const fs::path& path, const std::vector<std::string>& lines) {
  RecordAppender out(path);
  for (const std::string& line : lines) out.Write(line);
  return out.Finish();
}

void PackedEvents::Push(int64_t sec, int32_t event_id, int32_t status, const std::string& msg) {
  const Fixed fixed{sec, event_id, status, static_cast<uint32_t>(msg.size())};
  const size_t need = sizeof fixed + msg.size();
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < need) {
    blocks_.emplace_back();
    blocks_.back().reserve(std::max(kBlockBytes, need));
  }
  std::string& block = blocks_.back();
  block.append(reinterpret_cast<const char*>(&fixed), sizeof fixed);
  block.append(msg);
  ++count_;
}

std::shared_ptr<FaultRecorder> FaultRecorder::GetInstance() {
  static std::shared_ptr<FaultRecorder> instance(new FaultRecorder());
  return instance;
}

void FaultRecorder::Init(std::shared_ptr<rclcpp::Node> node, const std::string& dir,
                         int64_t seconds, const diagnostic_center::EventConfigMap& config) {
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
      RCLCPP_WARN(diagnostic_center::CenterLogger(),
                  "%s is not a directory, fault recorder init failed", dir.c_str());
      return;
    case RecordDirResult::kNotCreated:
      RCLCPP_WARN(diagnostic_center::CenterLogger(),
                  "%s not exist and create it failed, fault recorder init failed", dir.c_str());
      return;
  }

  const auto now =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  const fs::path path = fs::path(dir) / FormatLocalTime(now.time_since_epoch().count());
  RCLCPP_INFO(diagnostic_center::CenterLogger(), "fault recorder file path : %s", path.c_str());

  // The timer is made before the recorder accepts events, so a period the
  // timer refuses leaves it idle (and the error ends start-up).
  auto timer = node->create_wall_timer(std::chrono::seconds(seconds), [this]() { RequestWrite(); });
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
    const int64_t sec = NormalizeStamp(event.header.stamp.sec, event.header.stamp.nanosec).sec;
    record_queue_.Push(sec, event.event_id, event.status, event.msg);
  }
}

void FaultRecorder::RefreshRecord() { WriteQueued(); }

FaultRecorder::~FaultRecorder() {
  {
    std::lock_guard<std::mutex> lock(writer_mutex_);
    writer_stop_ = true;
  }
  writer_cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void FaultRecorder::RequestWrite() {
  {
    std::lock_guard<std::mutex> lock(writer_mutex_);
    if (!writer_.joinable()) writer_ = std::thread([this] { WriterLoop(); });
    write_wanted_ = true;
  }
  writer_cv_.notify_one();
}

void FaultRecorder::WriterLoop() {
  // Nice 10: the threads taking events win the cores while a period's lines
  // are formatted and written. Raising one's own nice value needs no
  // privilege; if it fails anyway the writes only run at normal priority.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
  std::unique_lock<std::mutex> lock(writer_mutex_);
  for (;;) {
    writer_cv_.wait(lock, [this] { return write_wanted_ || writer_stop_; });
    if (writer_stop_) return;
    write_wanted_ = false;
    lock.unlock();
    RefreshRecord();
    lock.lock();
  }
}

void FaultRecorder::Flush() { WriteQueued(); }

bool FaultRecorder::IsRunning() const {
  std::lock_guard<std::mutex> lock(record_mutex_);
  return running_;
}

fs::path FaultRecorder::RecordPath() const {
  std::lock_guard<std::mutex> lock(record_mutex_);
  return record_path_;
}

namespace {

// Writes one tick's events to the record file; false when nothing of them
// could be written.
bool WriteBatch(const fs::path& path, const PackedEvents& events,
                const diagnostic_center::EventConfigMap& config) {
  try {
    // A directory removed while running is made again, as Init makes it.
    if (PrepareRecordDir(path.parent_path()) != RecordDirResult::kReady) {
      return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  RecordAppender out(path);
  std::string text;
  // Events of one tick mostly share a few stamps.
  int64_t time_sec = 0;
  std::string time_text;
  events.ForEach([&](const PackedEvents::Entry& ev) {
    const auto it = config.find(diagnostic_center::ConfigKey(ev.event_id));
    if (it == config.end()) {
      return;
    }
    if (time_text.empty() || ev.sec != time_sec) {
      time_sec = ev.sec;
      time_text = FormatLocalTime(ev.sec);
    }
    AppendRecordLine(text, time_text, ev.event_id, it->second.description, ev.status, ev.msg);
    if (text.size() >= kWriteChunkBytes) {
      out.Write(text);
      text.clear();
    }
  });
  out.Write(text);
  return out.Finish();
}

}  // namespace

void FaultRecorder::WriteQueued() {
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  PackedEvents events;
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
  if (!WriteBatch(path, events, *config)) {
    LogWarn("open or create file : " + path.string() + " failed, lost some fault record");
  }
}

void FaultRecorder::LogWarn(const std::string& text) const {
  RCLCPP_WARN(diagnostic_center::CenterLogger(), "%s", text.c_str());
}

}  // namespace fault_recorder
