#include "diagnostic_center/fault_recorder.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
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

namespace {

size_t PageRounded(size_t bytes) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace

PackedEvents::Block::Block(size_t capacity) : capacity_(PageRounded(capacity)) {
  void* p = ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
}

PackedEvents::Block::~Block() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

PackedEvents::Block::Block(Block&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PackedEvents::Block& PackedEvents::Block::operator=(Block&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void PackedEvents::Block::append(const void* bytes, size_t n) {
  std::memcpy(data_ + size_, bytes, n);
  size_ += n;
}

namespace {

// Free blocks kept for reuse, process-wide: the recorder's queue and the
// writer's batch share them.
struct KeptBlocks {
  std::mutex mutex;
  std::vector<PackedEvents::Block> blocks;
};

KeptBlocks& Kept() {
  // Never destroyed: a batch may be freed by a thread still running at exit.
  static KeptBlocks* kept = new KeptBlocks();
  return *kept;
}

}  // namespace

PackedEvents::Block PackedEvents::NewBlock(size_t capacity) {
  if (capacity == kBlockBytes) {
    KeptBlocks& kept = Kept();
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (!kept.blocks.empty()) {
      Block block = std::move(kept.blocks.back());
      kept.blocks.pop_back();
      return block;
    }
  }
  return Block(capacity);
}

void PackedEvents::KeepBlock(Block block) {
  if (block.capacity() != PageRounded(kBlockBytes)) return;
  block.clear();
  KeptBlocks& kept = Kept();
  std::lock_guard<std::mutex> lock(kept.mutex);
  if (kept.blocks.size() * block.capacity() < kRecordBoundBytes) {
    kept.blocks.push_back(std::move(block));
  }
}

PackedEvents::~PackedEvents() {
  for (Block& block : blocks_) KeepBlock(std::move(block));
}

size_t PackedEvents::Growth(size_t msg_size) const {
  const size_t need = sizeof(Fixed) + msg_size;
  if (!blocks_.empty() && blocks_.back().capacity() - blocks_.back().size() >= need) return 0;
  return PageRounded(std::max(kBlockBytes, need));
}

void PackedEvents::Push(int64_t sec, int32_t event_id, int32_t status, const std::string& msg) {
  const Fixed fixed{sec, event_id, status, static_cast<uint32_t>(msg.size())};
  const size_t need = sizeof fixed + msg.size();
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < need) {
    blocks_.push_back(NewBlock(std::max(kBlockBytes, need)));
    bytes_ += blocks_.back().capacity();
  }
  Block& block = blocks_.back();
  block.append(&fixed, sizeof fixed);
  block.append(msg.data(), msg.size());
}

RecordQueue::Pushed RecordQueue::Push(int64_t sec, int32_t event_id, int32_t status,
                                      const std::string& msg,
                                      const diagnostic_center::EventConfigMap& config) {
  if (Bytes() + queue_.Growth(msg.size()) > bound_) {
    if (config.count(diagnostic_center::ConfigKey(event_id)) != 0) ++dropped_;
    return Pushed::kDropped;
  }
  queue_.Push(sec, event_id, status, msg);
  if (write_asked_ || queue_.Bytes() < write_now_) return Pushed::kQueued;
  write_asked_ = true;
  return Pushed::kQueuedWriteNow;
}

PackedEvents RecordQueue::Take() {
  PackedEvents taken;
  taken.swap(queue_);
  taken_ += taken.Bytes();
  write_asked_ = false;
  return taken;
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
  early_not_ready_ = false;
  early_begun_ = BatchStart{};
  early_lost_ = false;
  early_write_err_ = 0;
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

bool FaultRecorder::PushRecord(const DiagnosticEvent& event) {
  RecordQueue::Pushed pushed;
  {
    std::lock_guard<std::mutex> lock(record_mutex_);
    if (!running_) return false;
    const int64_t sec =
        diagnostic_center::NormalizeStamp(event.header.stamp.sec, event.header.stamp.nanosec).sec;
    pushed = record_queue_.Push(sec, event.event_id, event.status, event.msg, *config_);
  }
  if (pushed == RecordQueue::Pushed::kQueuedWriteNow) {
    std::lock_guard<std::mutex> lock(writer_mutex_);
    AskWriteLocked(false);
  }
  return pushed != RecordQueue::Pushed::kDropped;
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
  tick_asked_ = false;
}

uint64_t FaultRecorder::AskWriteLocked(bool tick) {
  if (!writer_.joinable()) {
    writer_ = std::thread([this] {
      rclcpp::detail::AlternateSignalStack stack;
      // Named, so that a stalled write can be told from the rest.
      ::pthread_setname_np(::pthread_self(), "record_writer");
      WriterLoop();
    });
  }
  tick_asked_ = tick_asked_ || tick;
  writer_cv_.notify_all();
  return ++requested_;
}

void FaultRecorder::SayDropped() {
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(record_mutex_);
    dropped = record_queue_.TakeDropped();
  }
  if (dropped == 0) return;
  RCLCPP_WARN(diagnostic_center::CenterLogger(),
              "fault record queue full (%zu MiB held, not yet written): %llu lines dropped, "
              "lost some fault record",
              kRecordBoundBytes / (1024 * 1024), static_cast<unsigned long long>(dropped));
}

void FaultRecorder::RequestWrite() {
  SayDropped();
  std::lock_guard<std::mutex> lock(writer_mutex_);
  AskWriteLocked(true);
}

void FaultRecorder::RefreshRecord() {
  SayDropped();
  std::unique_lock<std::mutex> lock(writer_mutex_);
  const uint64_t mine = AskWriteLocked(true);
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
    const bool tick = std::exchange(tick_asked_, false);
    lock.unlock();
    WriteBatch(tick);
    lock.lock();
    written_ = serving;
    writer_cv_.notify_all();
  }
}

bool FaultRecorder::IsRunning() const {
  std::lock_guard<std::mutex> lock(record_mutex_);
  return running_;
}

size_t FaultRecorder::HeldBytes() const {
  std::lock_guard<std::mutex> lock(record_mutex_);
  return record_queue_.Bytes();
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

void FaultRecorder::WriteBatch(bool tick) {
  BatchStart begun;
  bool lost = false;
  int write_err = 0;
  {
    PackedEvents events;
    const diagnostic_center::EventConfigMap* config = nullptr;
    {
      std::lock_guard<std::mutex> lock(record_mutex_);
      if (!running_) return;
      events = record_queue_.Take();
      config = config_;
    }
    // Readied on every write, also with nothing to write, so a removed file
    // comes back at once.
    begun = BeginRecordBatch();
    if (!begun.ready) {
      events.ForEach([&](const PackedEvents::Entry& ev) {
        lost = lost || config->count(diagnostic_center::ConfigKey(ev.event_id)) != 0;
      });
    } else {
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
      write_err = record_file_.EndBatch();
    }
  }
  // The batch is freed: what it held no longer counts.
  {
    std::lock_guard<std::mutex> lock(record_mutex_);
    record_queue_.Release();
  }
  if (!tick) {
    // Said by the next tick's write, so that a flood's early writes give
    // no more WARNs than the ticks do.
    if (!begun.ready) {
      early_not_ready_ = true;
      early_begun_ = begun;
      early_lost_ = early_lost_ || lost;
    }
    if (write_err != 0) early_write_err_ = write_err;
    return;
  }
  if (!begun.ready || early_not_ready_) {
    WarnNotReady(begun.ready ? early_begun_ : begun, lost || early_lost_);
  }
  if (write_err == 0) write_err = early_write_err_;
  if (write_err != 0) {
    RCLCPP_WARN(diagnostic_center::CenterLogger(),
                "write file : %s failed: %s, lost some fault record",
                Shown(record_file_.Path()).c_str(), ErrorText(write_err).c_str());
  }
  early_not_ready_ = false;
  early_begun_ = BatchStart{};
  early_lost_ = false;
  early_write_err_ = 0;
}

}  // namespace fault_recorder
