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
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "dc_text/text_escape.h"
#include "diagnostic_center/center_logger.h"
#include "diagnostic_center/stamp.h"
#include "diagnostic_center/startup_error.h"
#include "rclcpp/detail/signal_stack.hpp"

namespace fault_recorder {

namespace fs = std::filesystem;

namespace {

// The system's text for an errno value, e.g. "No space left on device".
std::string ErrorText(int err) {
  return err == RecordFile::kShortWrite ? "short write" : std::generic_category().message(err);
}

// A path as console lines show it: it comes from a parameter and may hold
// anything, a newline too.
std::string Shown(const fs::path& path) { return dc_text::EscapeRecordText(path.string()); }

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

  RecordDir record_dir(dir);
  int dir_fd = -1;
  RecordDirResult prepared;
  try {
    prepared = PrepareRecordDir(record_dir, &dir_fd);
  } catch (const fs::filesystem_error& e) {
    // Mostly a user who may not make /opt/quelvar: the line says what to do.
    if (dir != kDefaultRecordDir) throw;
    throw std::runtime_error(std::string(e.what()) +
                             "; give another directory with -p fault_record_dir:=...");
  }
  switch (prepared) {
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

  // Made before the recorder accepts events, so a period the timer refuses
  // leaves it idle (and the error ends start-up).
  std::shared_ptr<rclcpp::TimerBase> timer;
  try {
    timer = node->create_wall_timer(std::chrono::seconds(seconds), [this]() { RequestWrite(); });
  } catch (const std::exception& e) {
    ::close(dir_fd);
    throw diagnostic_center::StartupError(std::string("\"fault_record_refresh_space\" timer: ") +
                                          e.what());
  }

  const auto now =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  // No write runs while the file is set up here: a write begun before this
  // Init is waited for, and one started now finds the recorder not running.
  StopWriter();
  record_file_.Reset(std::move(record_dir), dir_fd,
                     FormatLocalTime(now.time_since_epoch().count()));
  shown_path_.clear();
  unchecked_said_ = false;
  // Made now, so the path line names the file this start really uses.
  const BatchStart begun = BeginRecordBatch();
  if (!begun.ready) WarnNotReady(begun, false);
  {
    std::lock_guard<std::mutex> lock(record_mutex_);
    record_path_ = record_file_.Path();
    running_ = true;
  }
  record_timer_ = std::move(timer);
}

size_t FaultRecorder::PushRecord(const DiagnosticEvent& event) {
  std::lock_guard<std::mutex> lock(record_mutex_);
  if (!running_) return 0;
  const int64_t sec =
      diagnostic_center::NormalizeStamp(event.header.stamp.sec, event.header.stamp.nanosec).sec;
  record_queue_.Push(sec, event.event_id, event.status, event.msg);
  return record_queue_.Bytes();
}

FaultRecorder::~FaultRecorder() { StopWriter(); }

void FaultRecorder::StopWriter() {
  {
    std::lock_guard<std::mutex> lock(writer_mutex_);
    writer_stop_ = true;
  }
  writer_cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  std::lock_guard<std::mutex> lock(writer_mutex_);
  writer_stop_ = false;
  written_ = requested_;
}

uint64_t FaultRecorder::AskWriteLocked() {
  if (!writer_.joinable()) {
    writer_ = std::thread([this] {
      rclcpp::detail::AlternateSignalStack stack;
      WriterLoop();
    });
  }
  writer_cv_.notify_all();
  return ++requested_;
}

void FaultRecorder::RequestWrite() {
  std::lock_guard<std::mutex> lock(writer_mutex_);
  AskWriteLocked();
}

void FaultRecorder::RefreshRecord() {
  std::unique_lock<std::mutex> lock(writer_mutex_);
  const uint64_t mine = AskWriteLocked();
  writer_cv_.wait(lock, [&] { return written_ >= mine || writer_stop_; });
}

void FaultRecorder::WriterLoop() {
  // Nice 10: the threads taking events win the cores while a period's lines
  // are formatted and written. Raising one's own nice value needs no
  // privilege; if it fails anyway the writes only run at normal priority.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
  std::unique_lock<std::mutex> lock(writer_mutex_);
  for (;;) {
    writer_cv_.wait(lock, [this] { return requested_ != written_ || writer_stop_; });
    if (writer_stop_) return;
    // A write that starts after a request takes every event queued before it.
    const uint64_t serving = requested_;
    lock.unlock();
    WriteBatch();
    lock.lock();
    written_ = serving;
    writer_cv_.notify_all();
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

BatchStart FaultRecorder::BeginRecordBatch() {
  const BatchStart begun = record_file_.BeginBatch();
  const fs::path path = record_file_.Path();
  if (path != shown_path_) {
    shown_path_ = path;
    {
      std::lock_guard<std::mutex> lock(record_mutex_);
      record_path_ = path;
    }
    diagnostic_center::DiagLogInfo("fault recorder file path : %s", Shown(path).c_str());
  }
  if (begun.unchecked && !unchecked_said_) {
    RCLCPP_WARN(diagnostic_center::CenterLogger(),
                "cannot check that %s still leads to the fault record file: %s, writing on to "
                "the file held open",
                Shown(path).c_str(), ErrorText(begun.err).c_str());
  }
  unchecked_said_ = begun.unchecked;
  return begun;
}

void FaultRecorder::WarnNotReady(const BatchStart& begun, bool lost) {
  const std::string why =
      begun.link.empty() ? ErrorText(begun.err) : Shown(begun.link) + " is a symbolic link";
  RCLCPP_WARN(diagnostic_center::CenterLogger(), "open or create file : %s failed: %s%s",
              Shown(record_file_.Path()).c_str(), why.c_str(),
              lost ? ", lost some fault record" : "");
}

void FaultRecorder::WriteBatch() {
  PackedEvents events;
  const diagnostic_center::EventConfigMap* config = nullptr;
  {
    std::lock_guard<std::mutex> lock(record_mutex_);
    if (!running_) return;
    events.swap(record_queue_);
    config = config_;
  }
  // Readied on every write, also with nothing to write, so a removed file
  // comes back at once.
  const BatchStart begun = BeginRecordBatch();
  if (!begun.ready) {
    bool lost = false;
    events.ForEach([&](const PackedEvents::Entry& ev) {
      lost = lost || config->count(diagnostic_center::ConfigKey(ev.event_id)) != 0;
    });
    WarnNotReady(begun, lost);
    return;
  }
  std::string text;
  // Events of one tick mostly share a few stamps.
  int64_t time_sec = 0;
  std::string time_text;
  events.ForEach([&](const PackedEvents::Entry& ev) {
    const auto it = config->find(diagnostic_center::ConfigKey(ev.event_id));
    if (it == config->end()) return;
    if (time_text.empty() || ev.sec != time_sec) {
      time_sec = ev.sec;
      time_text = FormatLocalTime(ev.sec);
    }
    AppendRecordLine(text, time_text, ev.event_id, it->second.description, ev.status, ev.msg);
    if (text.size() >= kWriteChunkBytes) {
      record_file_.Append(text);
      text.clear();
    }
  });
  record_file_.Append(text);
  if (const int err = record_file_.EndBatch()) {
    RCLCPP_WARN(diagnostic_center::CenterLogger(),
                "write file : %s failed: %s, lost some fault record",
                Shown(record_file_.Path()).c_str(), ErrorText(err).c_str());
  }
}

}  // namespace fault_recorder
