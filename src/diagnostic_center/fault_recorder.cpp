#include "diagnostic_center/fault_recorder.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "diagnostic_center/center_logger.h"
#include "diagnostic_center/stamp.h"
#include "diagnostic_center/text_escape.h"
#include "rclcpp/detail/signal_stack.hpp"

namespace fault_recorder {

namespace fs = std::filesystem;

namespace {

// The system's text for an errno value, e.g. "No space left on device".
std::string ErrorText(int err) { return std::generic_category().message(err); }

// A path as console lines show it: it comes from a parameter and may hold
// anything, a newline too.
std::string Shown(const fs::path& path) {
  return diagnostic_center::EscapeRecordText(path.string());
}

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

}  // namespace

void RecordFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
  fd_ = -1;
  dir_fd_ = -1;
}

void RecordFile::Reset(const fs::path& dir, const std::string& base) {
  Close();
  dir_ = dir;
  base_ = base;
  index_ = 1;
  dir_opened_ = false;
  dir_was_link_ = false;
  err_ = 0;
  need_break_ = false;
  run_start_ = kept_ = end_ = 0;
}

std::string RecordFile::Name() const {
  return index_ == 1 ? base_ : base_ + "_" + std::to_string(index_);
}

fs::path RecordFile::Path() const { return dir_ / Name(); }

int RecordFile::OpenDir() {
  if (const int err = RecordDirError(dir_)) return err;
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (!dir_opened_) {
    struct stat st {};
    dir_was_link_ = ::lstat(dir_.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  } else if (!dir_was_link_) {
    // A symlink put where the node's own directory was is not followed.
    flags |= O_NOFOLLOW;
  }
  const int fd = ::open(dir_.c_str(), flags);
  if (fd < 0) return errno;
  dir_fd_ = fd;
  dir_opened_ = true;
  return 0;
}

int RecordFile::Create() {
  for (;; ++index_) {
    const int fd = ::openat(dir_fd_, Name().c_str(),
                            O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return errno;
    fd_ = fd;
    need_break_ = false;
    run_start_ = kept_ = end_ = 0;
    return 0;
  }
}

bool RecordFile::CutBack(off_t size) {
  if (kept_ == end_ || kept_ < run_start_ || size != end_) return false;
  int rc;
  while ((rc = ::ftruncate(fd_, kept_)) != 0 && errno == EINTR) {
  }
  return rc == 0;
}

void RecordFile::Settle(off_t size) {
  // A cut-back that failed is done now.
  if (CutBack(size)) size = kept_;
  if (size != kept_) {
    // The end is not the recorder's last whole line: another writer's
    // bytes, or a part line that could not be cut back.
    char last = '\n';
    need_break_ = size > 0 && ::pread(fd_, &last, 1, size - 1) == 1 && last != '\n';
  }
  run_start_ = kept_ = end_ = size;
}

int RecordFile::BeginBatch() {
  err_ = 0;
  struct stat st {};
  if (dir_fd_ >= 0 && (::fstat(dir_fd_, &st) != 0 || st.st_nlink == 0)) {
    // Removed: made again by its name at the next step.
    ::close(dir_fd_);
    dir_fd_ = -1;
  }
  if (dir_fd_ < 0) {
    if (const int err = OpenDir()) return err;
  }
  if (fd_ >= 0) {
    struct stat mine {};
    if (::fstat(fd_, &mine) != 0) return errno;
    struct stat at {};
    if (::fstatat(dir_fd_, Name().c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0) {
      if (at.st_dev == mine.st_dev && at.st_ino == mine.st_ino) {
        Settle(mine.st_size);
        return 0;
      }
    } else if (errno != ENOENT) {
      return errno;
    }
    // Removed, renamed or replaced: made again, under the next free name
    // when something else holds this one.
    ::close(fd_);
    fd_ = -1;
  }
  return Create();
}

void RecordFile::Write(std::string_view data) {
  while (err_ == 0 && !data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno != EINTR) err_ = errno;
      continue;
    }
    if (n == 0) {
      err_ = EIO;
      break;
    }
    // Appending, the offset after a write is the end of what it wrote.
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at < 0) {
      err_ = errno;
      break;
    }
    const off_t start = at - n;
    if (start != end_) run_start_ = start;  // another writer appended in between
    const void* nl = ::memrchr(data.data(), '\n', static_cast<size_t>(n));
    if (nl != nullptr) kept_ = start + (static_cast<const char*>(nl) - data.data()) + 1;
    end_ = at;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void RecordFile::Append(std::string_view lines) {
  if (lines.empty()) return;
  if (need_break_) {
    Write("\n");
    need_break_ = err_ != 0;
  }
  Write(lines);
}

int RecordFile::EndBatch() {
  // Cutting back frees the space, so it works on a full disk too; if it
  // fails, the next batch tries again.
  struct stat st {};
  if (fd_ >= 0 && kept_ != end_ && ::fstat(fd_, &st) == 0 && CutBack(st.st_size)) end_ = kept_;
  return err_;
}

namespace {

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
                  "%s is not a directory, fault recorder init failed", Shown(dir).c_str());
      return;
    case RecordDirResult::kNotCreated:
      RCLCPP_WARN(diagnostic_center::CenterLogger(),
                  "%s not exist and create it failed, fault recorder init failed",
                  Shown(dir).c_str());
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
  const int err = record_file_.BeginBatch();
  const fs::path path = record_file_.Path();
  diagnostic_center::DiagLogInfo("fault recorder file path : %s", Shown(path).c_str());
  if (err != 0) {
    // Not fatal: each write tries again.
    RCLCPP_WARN(diagnostic_center::CenterLogger(), "open or create file : %s failed: %s",
                Shown(path).c_str(), ErrorText(err).c_str());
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
    const int64_t sec =
        diagnostic_center::NormalizeStamp(event.header.stamp.sec, event.header.stamp.nanosec).sec;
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

int FaultRecorder::BeginRecordBatch() {
  const fs::path before = record_file_.Path();
  const int err = record_file_.BeginBatch();
  const fs::path path = record_file_.Path();
  if (path != before) {
    {
      std::lock_guard<std::mutex> lock(record_mutex_);
      record_path_ = path;
    }
    diagnostic_center::DiagLogInfo("fault recorder file path : %s", Shown(path).c_str());
  }
  return err;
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
  // The file is readied at the first line, so a tick with nothing to write
  // touches nothing and logs nothing.
  bool begun = false;
  int open_err = 0;
  std::string text;
  const auto flush = [&] {
    if (text.empty() || open_err != 0) return;
    if (!begun) {
      begun = true;
      open_err = BeginRecordBatch();
    }
    if (open_err == 0) record_file_.Append(text);
    text.clear();
  };
  // Events of one tick mostly share a few stamps.
  int64_t time_sec = 0;
  std::string time_text;
  events.ForEach([&](const PackedEvents::Entry& ev) {
    const auto it = config->find(diagnostic_center::ConfigKey(ev.event_id));
    if (it == config->end() || open_err != 0) {
      return;
    }
    if (time_text.empty() || ev.sec != time_sec) {
      time_sec = ev.sec;
      time_text = FormatLocalTime(ev.sec);
    }
    AppendRecordLine(text, time_text, ev.event_id, it->second.description, ev.status, ev.msg);
    if (text.size() >= kWriteChunkBytes) flush();
  });
  flush();
  if (!begun) return;
  if (open_err != 0) {
    RCLCPP_WARN(diagnostic_center::CenterLogger(),
                "open or create file : %s failed: %s, lost some fault record",
                Shown(record_file_.Path()).c_str(), ErrorText(open_err).c_str());
    return;
  }
  if (const int err = record_file_.EndBatch()) {
    RCLCPP_WARN(diagnostic_center::CenterLogger(),
                "write file : %s failed: %s, lost some fault record",
                Shown(record_file_.Path()).c_str(), ErrorText(err).c_str());
  }
}

}  // namespace fault_recorder
