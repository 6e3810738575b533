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
#include "diagnostic_center/record_line.h"
#include "quelvar_protocol/msg/diagnostic_event.hpp"
#include "rclcpp/rclcpp.hpp"

namespace fault_recorder {

using DiagnosticEvent = quelvar_protocol::msg::DiagnosticEvent;

// Outcome of examining (and creating) the record directory.
enum class RecordDirResult {
  kReady,         // the directory exists (or was just created with mode 0744)
  kNotDirectory,  // something that is not a directory is in the way
  kNotCreated,    // creating it reported that nothing was made, and no directory is there
};

// Examines dir; a missing dir is created with all parents and the last
// component gets mode 0744; an existing directory keeps its mode. A
// file-system error (no permission and so on) is thrown as
// std::filesystem::filesystem_error.
RecordDirResult PrepareRecordDir(const std::filesystem::path& dir);

// Appends the lines to the file at path (created when missing). Returns
// false when the file does not open or a write or the close fails. With no
// lines the file is only created or touched. The lines go in whole or not
// at all: what a failed write (a full disk) put in is cut back off, and a
// fragment found at the end of the file (a cut-back that failed too, a
// crash part-way) is cut off before anything is added, so every line in
// the file is complete and each batch starts on a fresh line.
bool AppendRecordLines(const std::filesystem::path& path, const std::vector<std::string>& lines);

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

  void Push(int64_t sec, int32_t event_id, int32_t status, const std::string& msg);
  // Calls f(entry) for each event, oldest first.
  template <typename F>
  void ForEach(F&& f) const;
  size_t size() const { return count_; }
  void swap(PackedEvents& other) noexcept {
    blocks_.swap(other.blocks_);
    std::swap(count_, other.count_);
  }

 private:
  struct Fixed {
    int64_t sec;
    int32_t event_id;
    int32_t status;
    uint32_t msg_size;
  };
  static constexpr size_t kBlockBytes = 64 * 1024;

  std::vector<std::string> blocks_;  // an event never spans two blocks
  size_t count_ = 0;
};

template <typename F>
void PackedEvents::ForEach(F&& f) const {
  for (const std::string& block : blocks_) {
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
// over with PushRecord; a wall timer of the node (default group) has the
// queued events appended to this run's record file every period, by
// RefreshRecord on a writer thread of the recorder's own. That thread runs
// at a lower priority than the executor's, so formatting a period's lines
// never keeps the threads that take events off a busy machine's cores.
// When Init cannot set up the directory the recorder stays idle: it logs a
// warning, starts no timer and PushRecord drops events, so nothing piles up
// for the life of the process.
class FaultRecorder {
 public:
  static std::shared_ptr<FaultRecorder> GetInstance();

  FaultRecorder(const FaultRecorder&) = delete;
  FaultRecorder& operator=(const FaultRecorder&) = delete;

  // Checks or creates dir, names this run's file after the local time now
  // and starts the refresh timer with the given period in seconds. Logs a
  // WARN and leaves the recorder idle when dir is not usable. A file-system
  // error, or a period the timer refuses (negative), is thrown to the caller.
  // Descriptions come from `config` (the process-wide table by default),
  // which must outlive the recorder's use and not change. Lines are logged
  // on the centre's logger, which outlives the node.
  void Init(std::shared_ptr<rclcpp::Node> node, const std::string& dir, int64_t seconds,
            const diagnostic_center::EventConfigMap& config = diagnostic_center::event_config_map);

  // Hands one event over (what its line needs is copied). Takes
  // record_mutex_ for one push only. Dropped while the recorder is not
  // running.
  void PushRecord(const DiagnosticEvent& event);

  // A period's write: appends every queued event to the record file
  // (events whose id is not configured give no line). Touches the file even
  // when nothing is queued. A record directory that has gone is made again
  // as Init makes it. When the directory cannot be made or the file cannot
  // be opened or written whole, it logs the WARN and drops that batch (what
  // was written of it is cut back off); the next call tries again.
  void RefreshRecord();

  // Appends everything queued and not yet written; called once at an
  // orderly stop after the executor has stopped.
  void Flush();

  // True once Init has set the recorder up.
  bool IsRunning() const;

  // This run's record file; empty while not running.
  std::filesystem::path RecordPath() const;

  // Stops the writer thread (after a write it is running).
  ~FaultRecorder();

 private:
  FaultRecorder() = default;

  // Timer body: has the writer thread run RefreshRecord, starting it on
  // first use.
  void RequestWrite();
  void WriterLoop();

  // Drains the queue and appends it; write_mutex_ keeps concurrent drains
  // (timer and Flush) in arrival order.
  void WriteQueued();
  void LogWarn(const std::string& text) const;

  std::filesystem::path record_path_;
  std::shared_ptr<rclcpp::TimerBase> record_timer_;
  mutable std::mutex record_mutex_;
  // Guarded by record_mutex_.
  const diagnostic_center::EventConfigMap* config_ = &diagnostic_center::event_config_map;
  PackedEvents record_queue_;
  bool running_ = false;  // guarded by record_mutex_
  std::mutex write_mutex_;

  std::mutex writer_mutex_;  // guards the three below
  std::condition_variable writer_cv_;
  bool write_wanted_ = false;
  bool writer_stop_ = false;
  std::thread writer_;
};

}  // namespace fault_recorder

#endif  // DIAGNOSTIC_CENTER_FAULT_RECORDER_H_
