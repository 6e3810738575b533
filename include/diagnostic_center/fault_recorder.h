#ifndef DIAGNOSTIC_CENTER_FAULT_RECORDER_H_
#define DIAGNOSTIC_CENTER_FAULT_RECORDER_H_

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "diagnostic_center/event_config.h"
#include "diagnostic_center/record_dir.h"
#include "diagnostic_center/record_file.h"
#include "diagnostic_center/record_line.h"
#include "quelvar_protocol/msg/diagnostic_event.hpp"
#include "rclcpp/rclcpp.hpp"

namespace fault_recorder {

using DiagnosticEvent = quelvar_protocol::msg::DiagnosticEvent;

// "fault_record_dir" when not given.
inline constexpr char kDefaultRecordDir[] = "/opt/quelvar/diagnostic_center/fault_record";

// Events handed over and not yet written, packed one after another into
// large blocks: per event its stamp seconds, id, status and message, and
// nothing else. Ten seconds of events at line rate then take little more
// than their messages, where a queue of message objects takes several
// times that.
class PackedEvents {
 public:
  struct Entry {
    int64_t sec;
    int32_t event_id;
    int32_t status;
    std::string_view msg;
  };

  PackedEvents() = default;
  // Its blocks go back for reuse.
  ~PackedEvents();
  PackedEvents(PackedEvents&& other) noexcept { swap(other); }
  PackedEvents& operator=(PackedEvents&& other) noexcept {
    PackedEvents gone(std::move(other));
    swap(gone);
    return *this;
  }
  PackedEvents(const PackedEvents&) = delete;
  PackedEvents& operator=(const PackedEvents&) = delete;

  void Push(int64_t sec, int32_t event_id, int32_t status, const std::string& msg);
  // Calls f(entry) for each event, oldest first.
  template <typename F>
  void ForEach(F&& f) const;
  void swap(PackedEvents& other) noexcept {
    blocks_.swap(other.blocks_);
    std::swap(bytes_, other.bytes_);
  }
  // Memory held, in whole blocks.
  size_t Bytes() const { return bytes_; }
  // What Bytes() grows by when an event with a message of msg_size is pushed.
  size_t Growth(size_t msg_size) const;

 private:
  struct Fixed {
    int64_t sec;
    int32_t event_id;
    int32_t status;
    uint32_t msg_size;
  };
  static constexpr size_t kBlockBytes = 64 * 1024;

 public:
  // Memory mapped on its own, apart from the heap: in a heap shared with
  // the handling's many small allocations, a flood's batches left the heap
  // fragmented and resident far past what the recorder held. Freed blocks
  // of the usual size are kept for reuse (as many as the recorder's bound
  // takes, so what is mapped never passes the most it held at once); a
  // larger one is unmapped.
  class Block {
   public:
    // At least `capacity` bytes, rounded up to whole pages; throws
    // std::bad_alloc when the system has none.
    explicit Block(size_t capacity);
    ~Block();
    Block(Block&& other) noexcept;
    Block& operator=(Block&& other) noexcept;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    const char* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    void append(const void* bytes, size_t n);
    void clear() { size_ = 0; }

   private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
  };

 private:
  // A block of kBlockBytes from the kept ones, or a new one.
  static Block NewBlock(size_t capacity);
  static void KeepBlock(Block block);

  std::vector<Block> blocks_;  // an event never spans two blocks
  size_t bytes_ = 0;           // the blocks' capacities
};

// The recorder's queue under a memory bound that also covers the batch the
// writer has taken and not yet freed, so that a write that stalls (a busy
// SD card, a stalled network mount) cannot double what is held. An event
// that does not fit is dropped from the record, and counted, never waited
// for. Not thread-safe: the recorder guards it.
class RecordQueue {
 public:
  enum class Pushed { kQueued, kQueuedWriteNow, kDropped };

  RecordQueue(size_t bound_bytes, size_t write_now_bytes)
      : bound_(bound_bytes), write_now_(write_now_bytes) {}

  // kQueuedWriteNow once when the queue passes write_now_bytes (asked again
  // only after a Take). A dropped event whose id is in `config` (one that
  // makes a line) is counted.
  Pushed Push(int64_t sec, int32_t event_id, int32_t status, const std::string& msg,
              const diagnostic_center::EventConfigMap& config);
  // The writer's batch; its memory stays counted until Release.
  PackedEvents Take();
  void Release() { taken_ = 0; }
  // Queued and taken.
  size_t Bytes() const { return queue_.Bytes() + taken_; }
  // Lines dropped since the last call.
  uint64_t TakeDropped() { return std::exchange(dropped_, 0); }

 private:
  size_t bound_;
  size_t write_now_;
  PackedEvents queue_;
  size_t taken_ = 0;
  bool write_asked_ = false;
  uint64_t dropped_ = 0;
};

// What the recorder may hold, the queue and the batch being written
// together. A 10 s period takes about 31 MB at 1,000 events/s with
// 3,000-byte texts and about 17 MB at 50,000 events/s with short texts.
// With the rest of the node it keeps a flood under 200 MB resident.
inline constexpr size_t kRecordBoundBytes = 64 * 1024 * 1024;
// A queue this large is written at once, not at the period's end: only a
// flood gets here (1.3 times the larger period above), and the rest of the
// bound is left for what arrives while it is written.
inline constexpr size_t kRecordWriteNowBytes = 40 * 1024 * 1024;

template <typename F>
void PackedEvents::ForEach(F&& f) const {
  for (const Block& block : blocks_) {
    for (size_t at = 0; at < block.size();) {
      Fixed fixed;
      std::memcpy(&fixed, block.data() + at, sizeof fixed);
      at += sizeof fixed;
      f(Entry{fixed.sec, fixed.event_id, fixed.status,
              std::string_view(block.data() + at, fixed.msg_size)});
      at += fixed.msg_size;
    }
  }
}

// Process-wide recorder of handled events. Event handling hands each event
// over with PushRecord, which never waits for the disk; a wall timer of the
// node (default group) has the queued events appended to this run's record
// file every period by a writer thread of the recorder's own ("record_writer"),
// the one thread that writes the file (Init makes it while no write runs).
// That thread runs at a lower priority than the executor's, so formatting
// a period's lines never keeps the threads that take events off a busy
// machine's cores. What is held is bounded (RecordQueue, kRecordBoundBytes):
// a flood the writes cannot keep up with, or a disk that stalls, loses
// record lines, said at each tick, and nothing else. When the record
// directory is not a directory (or was removed again as soon as it was
// made) the recorder stays idle: it logs a warning, starts no timer and
// PushRecord drops events, so nothing piles up for the life of the process.
// Any other file-system error at start-up (no permission, a symlink that
// leads nowhere) is thrown and ends start-up.
class FaultRecorder {
 public:
  static std::shared_ptr<FaultRecorder> GetInstance();

  FaultRecorder(const FaultRecorder&) = delete;
  FaultRecorder& operator=(const FaultRecorder&) = delete;

  // Checks or creates dir (see PrepareRecordDir); logs a WARN and leaves
  // the recorder idle for kNotDirectory and kNotCreated, and throws its
  // file-system errors to the caller (for the default directory, saying how
  // to name another). Then starts the refresh timer with
  // the given period in seconds (a period the timer refuses is thrown as a
  // StartupError naming "fault_record_refresh_space"), makes this run's
  // file, named after the local time now (with a suffix when that name is
  // taken), and logs its path; a file it cannot make yet gives a WARN with
  // the reason and each write tries again.
  // Descriptions come from `config` (the process-wide table by default),
  // which must outlive the recorder's use and not change. Lines are logged
  // on the centre's logger, which outlives the node.
  void Init(std::shared_ptr<rclcpp::Node> node, const std::string& dir, int64_t seconds,
            const diagnostic_center::EventConfigMap& config = diagnostic_center::event_config_map);

  // Hands one event over (what its line needs is copied). Takes
  // record_mutex_ for one push only, and never waits for a write: past the
  // bound the event is dropped from the record and counted for the next
  // tick's WARN; past kRecordWriteNowBytes queued a write is asked at once.
  // Dropped while the recorder is not running. True when queued.
  bool PushRecord(const DiagnosticEvent& event);

  // A period's write, and the last one at an orderly stop after the
  // executor has stopped: logs the lines dropped since the last tick (see
  // RequestWrite), has the writer thread write every event queued before
  // the call, and returns when it has. A write readies the record
  // file, also with nothing to write: a record directory or file that has
  // gone is made again and one that was renamed is left for the one the
  // path now names (see RecordFile::BeginBatch). Then it appends a line per
  // event whose id is configured. When the file cannot be readied each
  // tick's write logs a WARN with the reason, saying "lost some fault
  // record" only when lines were dropped (a write asked early, by the
  // queue's size, logs nothing itself: the next tick's write says what it
  // met and lost); when a write fails (a full disk) the lines
  // written whole stay, the part of a line that did not fit is cut back
  // off, the rest of the batch is dropped and a WARN gives the reason.
  // When the path cannot be checked the held file is written, with one
  // WARN saying so. The next write tries again.
  void RefreshRecord();

  // The timer's body: logs a WARN with the count of lines dropped by the
  // bound since the last tick, if any (also while a write is stalled), and
  // asks the writer thread for a write without waiting.
  void RequestWrite();

  // True once Init has set the recorder up.
  bool IsRunning() const;

  // Memory the recorder holds for lines not yet written: its queue and the
  // batch being written.
  size_t HeldBytes() const;

  // This run's record file; empty while not running.
  std::filesystem::path RecordPath() const;

  // Stops the writer thread.
  ~FaultRecorder();

 private:
  FaultRecorder() = default;

  // Asks for a write (a tick's, or one asked early by the queue's size),
  // starting the writer on first use; returns its number. writer_mutex_
  // held.
  uint64_t AskWriteLocked(bool tick);
  void WriterLoop();
  // One write, on the writer thread.
  void WriteBatch(bool tick);
  // The WARN of the lines the bound dropped since the last tick.
  void SayDropped();
  // Readies the record file; logs the path line when the file's path is
  // new, and the WARN when its path cannot be checked, once.
  BatchStart BeginRecordBatch();
  // Logs that the file could not be readied, and whether lines were lost.
  void WarnNotReady(const BatchStart& begun, bool lost);
  // Stops the writer thread, after the write it is running; the next
  // request starts it again.
  void StopWriter();

  std::filesystem::path record_path_;  // guarded by record_mutex_
  std::shared_ptr<rclcpp::TimerBase> record_timer_;
  mutable std::mutex record_mutex_;
  // Guarded by record_mutex_.
  const diagnostic_center::EventConfigMap* config_ = &diagnostic_center::event_config_map;
  RecordQueue record_queue_{kRecordBoundBytes, kRecordWriteNowBytes};
  bool running_ = false;

  // The writer thread's own (Init's while no writer runs).
  RecordFile record_file_;
  std::filesystem::path shown_path_;  // named by the last path line
  bool unchecked_said_ = false;
  // What writes asked early met, said by the next tick's write.
  bool early_not_ready_ = false;
  BatchStart early_begun_;
  bool early_lost_ = false;
  int early_write_err_ = 0;

  std::mutex writer_mutex_;  // guards the five below
  std::condition_variable writer_cv_;
  uint64_t requested_ = 0;   // writes asked for
  uint64_t written_ = 0;     // of those, the ones done
  bool tick_asked_ = false;  // one of those not yet begun is a tick's
  bool writer_stop_ = false;
  std::thread writer_;
};

}  // namespace fault_recorder

#endif  // DIAGNOSTIC_CENTER_FAULT_RECORDER_H_
