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
#include "rclcpp/detail/signal_stack.hpp"

namespace fault_recorder {

namespace fs = std::filesystem;

namespace {

// The system's text for an errno value, e.g. "No space left on device".
std::string ErrorText(int err) { return std::generic_category().message(err); }

}  // namespace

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

void RecordFile::Reset(const fs::path& dir, const std::string& base) {
  *this = RecordFile();
  dir_ = dir;
  base_ = base;
}

fs::path RecordFile::Path() const {
  return dir_ / (index_ == 1 ? base_ : base_ + "_" + std::to_string(index_));
}

int RecordFile::Create(off_t* size) {
  made_ = false;
  for (;; ++index_) {
    const int fd =
        ::open(Path().c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return -errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return -err;
    }
    made_ = true;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    kept_ = end_ = *size = st.st_size;
    return fd;
  }
}

int RecordFile::Open(off_t* size) {
  if (!made_) return Create(size);
  const fs::path path = Path();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Gone (with its directory, say): made again under the same name.
    return errno == ENOENT ? Create(size) : -errno;
  }
  if (st.st_dev == dev_ && st.st_ino == ino_) {
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    // Checked again on the open file: the name may have changed hands.
    if (::fstat(fd, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      if (kept_ < end_ && st.st_size == end_ && ::ftruncate(fd, kept_) == 0) {
        st.st_size = kept_;
      }
      kept_ = end_ = *size = st.st_size;
      return fd;
    }
    ::close(fd);
  }
  // Something else has taken the name: never written into, the next one.
  ++index_;
  return Create(size);
}

namespace {

// Appends one batch to the record file. After a failed write (a full
// disk) the rest of the batch is not written and the part of a line it
// left is cut back off, so the lines that fitted stay and each later batch
// starts on a fresh line.
class RecordAppender {
 public:
  RecordAppender(int fd, off_t size) : fd_(fd), kept_(size), end_(size) {}
  ~RecordAppender() { Finish(); }
  RecordAppender(const RecordAppender&) = delete;
  RecordAppender& operator=(const RecordAppender&) = delete;

  void Write(std::string_view data) {
    while (err_ == 0 && !data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno != EINTR) err_ = errno;
        continue;
      }
      const void* nl = ::memrchr(data.data(), '\n', static_cast<size_t>(n));
      if (nl != nullptr) kept_ = end_ + (static_cast<const char*>(nl) - data.data()) + 1;
      end_ += n;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Closes the file and tells `file` what is in it; returns 0 when the
  // whole batch went in, else the errno of the failure.
  int Finish(RecordFile* file = nullptr) {
    if (fd_ < 0) return err_;
    if (end_ != kept_) {
      // Cutting back frees the space, so it works on a full disk too; if it
      // still fails, the next open cuts those bytes off.
      int rc;
      while ((rc = ::ftruncate(fd_, kept_)) != 0 && errno == EINTR) {
      }
      if (rc == 0) end_ = kept_;
    }
    if (::close(fd_) != 0 && err_ == 0) err_ = errno;
    fd_ = -1;
    if (file != nullptr) file->Written(kept_, end_);
    return err_;
  }

 private:
  int fd_;
  int err_ = 0;
  off_t kept_;  // the end of the last whole line written
  off_t end_;   // the end of what was written
};

// Size of the pieces a tick's text is written in: the formatted batch never
// sits in memory whole.
constexpr size_t kWriteChunkBytes = 256 * 1024;

}  // namespace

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

  // The timer is made before the file and before the recorder accepts
  // events, so a period the timer refuses leaves it idle and makes nothing
  // (and the error ends start-up).
  auto timer = node->create_wall_timer(std::chrono::seconds(seconds), [this]() { RequestWrite(); });

  const auto now =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  record_file_.Reset(dir, FormatLocalTime(now.time_since_epoch().count()));
  // Made now, so the line below names the file this start really uses.
  off_t size = 0;
  const int fd = record_file_.Open(&size);
  if (fd >= 0) ::close(fd);
  const fs::path path = record_file_.Path();
  diagnostic_center::DiagLogInfo("fault recorder file path : %s", path.c_str());
  if (fd < 0) {
    // Not fatal: each write tries again.
    RCLCPP_WARN(diagnostic_center::CenterLogger(), "open or create file : %s failed: %s",
                path.c_str(), ErrorText(-fd).c_str());
  }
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
    if (!writer_.joinable()) {
      writer_ = std::thread([this] {
        rclcpp::detail::AlternateSignalStack stack;
        WriterLoop();
      });
    }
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

bool FaultRecorder::IsRunning() const {
  std::lock_guard<std::mutex> lock(record_mutex_);
  return running_;
}

fs::path FaultRecorder::RecordPath() const {
  std::lock_guard<std::mutex> lock(record_mutex_);
  return record_path_;
}

namespace {

// 0 when the record directory is there (made again, as Init makes it, when
// it has gone), else the reason as an errno value.
int RecordDirError(const fs::path& dir) {
  try {
    switch (PrepareRecordDir(dir)) {
      case RecordDirResult::kReady:
        return 0;
      case RecordDirResult::kNotDirectory:
        return ENOTDIR;
      case RecordDirResult::kNotCreated:
        return ENOENT;
    }
  } catch (const fs::filesystem_error& e) {
    return e.code().value();
  } catch (const std::exception&) {
  }
  return EIO;
}

// Writes one tick's events to the open record file; returns 0 or the errno
// of the write that failed.
int WriteBatch(int fd, off_t size, RecordFile& file, const PackedEvents& events,
               const diagnostic_center::EventConfigMap& config) {
  RecordAppender out(fd, size);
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
  return out.Finish(&file);
}

}  // namespace

int FaultRecorder::OpenRecordFile(off_t* size) {
  const fs::path before = record_file_.Path();
  const int fd = record_file_.Open(size);
  const fs::path path = record_file_.Path();
  if (path != before) {
    {
      std::lock_guard<std::mutex> lock(record_mutex_);
      record_path_ = path;
    }
    diagnostic_center::DiagLogInfo("fault recorder file path : %s", path.c_str());
  }
  return fd;
}

void FaultRecorder::RefreshRecord() {
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  PackedEvents events;
  const diagnostic_center::EventConfigMap* config = nullptr;
  {
    std::lock_guard<std::mutex> lock(record_mutex_);
    if (!running_) {
      return;
    }
    events.swap(record_queue_);
    config = config_;
  }
  off_t size = 0;
  int err = RecordDirError(record_file_.Path().parent_path());
  const int fd = err != 0 ? -err : OpenRecordFile(&size);
  if (fd < 0) {
    RCLCPP_WARN(diagnostic_center::CenterLogger(),
                "open or create file : %s failed: %s, lost some fault record",
                record_file_.Path().c_str(), ErrorText(-fd).c_str());
    return;
  }
  err = WriteBatch(fd, size, record_file_, events, *config);
  if (err != 0) {
    RCLCPP_WARN(diagnostic_center::CenterLogger(),
                "write file : %s failed: %s, lost some fault record", record_file_.Path().c_str(),
                ErrorText(err).c_str());
  }
}

}  // namespace fault_recorder
