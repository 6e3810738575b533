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

  void Push(int64_t sec, int32_t event_id, int32_t status, const std::string& msg);
  // Calls f(entry) for each event, oldest first.
  template <typename F>
  void ForEach(F&& f) const;
  void swap(PackedEvents& other) noexcept { blocks_.swap(other.blocks_); }
  // Memory held, in whole blocks.
  size_t Bytes() const { return blocks_.size() * kBlockBytes; }

 private:
  struct Fixed {
    int64_t sec;
    int32_t event_id;
    int32_t status;
    uint32_t msg_size;
  };
  static constexpr size_t kBlockBytes = 64 * 1024;

  std::vector<std::string> blocks_;  // an event never spans two blocks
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
// queued events appended to this run's record file every period by a
// writer thread of the recorder's own, the one thread that writes the file
// (Init makes it while no write runs). That thread runs at a lower priority
// than the executor's, so formatting a period's lines never keeps the
// threads that take events off a busy machine's cores. When the record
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
  // record_mutex_ for one push only. Dropped while the recorder is not
  // running. Returns the memory the queued events now hold (0 when
  // dropped), so that a caller outrunning the writes can have one made.
  size_t PushRecord(const DiagnosticEvent& event);

  // A period's write, and the last one at an orderly stop after the
  // executor has stopped: has the writer thread write every event queued
  // before the call, and returns when it has. A write readies the record
  // file, also with nothing to write: a record directory or file that has
  // gone is made again and one that was renamed is left for the one the
  // path now names (see RecordFile::BeginBatch). Then it appends a line per
  // event whose id is configured. When the file cannot be readied each
  // write logs a WARN with the reason, saying "lost some fault record" only
  // when lines were dropped; when a write fails (a full disk) the lines
  // written whole stay, the part of a line that did not fit is cut back
  // off, the rest of the batch is dropped and a WARN gives the reason.
  // When the path cannot be checked the held file is written, with one
  // WARN saying so. The next write tries again.
  void RefreshRecord();

  // Asks the writer thread for a write without waiting: the timer's body.
  void RequestWrite();

  // True once Init has set the recorder up.
  bool IsRunning() const;

  // This run's record file; empty while not running.
  std::filesystem::path RecordPath() const;

  // Stops the writer thread.
  ~FaultRecorder();

 private:
  FaultRecorder() = default;

  // Asks for a write, starting the writer on first use; returns its
  // number. writer_mutex_ held.
  uint64_t AskWriteLocked();
  void WriterLoop();
  // One write, on the writer thread.
  void WriteBatch();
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
  PackedEvents record_queue_;
  bool running_ = false;

  // The writer thread's own (Init's while no writer runs).
  RecordFile record_file_;
  std::filesystem::path shown_path_;  // named by the last path line
  bool unchecked_said_ = false;

  std::mutex writer_mutex_;  // guards the four below
  std::condition_variable writer_cv_;
  uint64_t requested_ = 0;  // writes asked for
  uint64_t written_ = 0;    // of those, the ones done
  bool writer_stop_ = false;
  std::thread writer_;
};

}  // namespace fault_recorder

#endif  // DIAGNOSTIC_CENTER_FAULT_RECORDER_H_
