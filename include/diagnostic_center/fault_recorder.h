#ifndef DIAGNOSTIC_CENTER_FAULT_RECORDER_H_
#define DIAGNOSTIC_CENTER_FAULT_RECORDER_H_

#include <sys/types.h>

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

// This run's record file, held open from its creation to the end of the
// run: while it is open its inode cannot go to another file, so a file put
// at its name later is never taken for it. The record directory is held
// open too, and files are made in it with openat: a symlink put in its
// place while the node runs is never followed (one that was there at start
// is the user's choice and is). The name is <base> in the directory, or
// <base>_2, <base>_3, ... when that is taken. The recorder makes the file
// itself and never writes into, or cuts back, anything else.
//
// A batch is BeginBatch, any number of Append calls with whole lines, and
// EndBatch. Used by one thread at a time (the recorder's write_mutex_).
class RecordFile {
 public:
  RecordFile() = default;
  ~RecordFile() { Close(); }
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Closes what is held and sets the directory and the name of this start;
  // nothing is made yet.
  void Reset(const std::filesystem::path& dir, const std::string& base);

  // Makes the file ready for a batch; returns 0 or an errno value. A
  // directory removed meanwhile is made again (as PrepareRecordDir does,
  // never through a symlink that now stands at its name); when the name no
  // longer leads to the held file, the file is made again under it, or
  // under the next free suffix when something else holds it. A partial
  // line left by a failed cut-back is cut off now if the file is as the
  // recorder left it; a file that does not end in a newline (another
  // writer's line) gets one before the next line.
  int BeginBatch();

  // Appends `lines`; after a failed write nothing more of the batch is
  // written. Only after a BeginBatch that returned 0.
  void Append(std::string_view lines);

  // Ends the batch: returns 0 when every Append went in whole, else the
  // errno of the failed write, after cutting the part of a line that did
  // not fit back off (only while the file's end is still the recorder's
  // own write), so that the file holds whole lines only.
  int EndBatch();

  // The file's current name (it may not exist yet).
  std::filesystem::path Path() const;

 private:
  std::string Name() const;
  void Close();
  // Opens the directory, making it again first when it has gone.
  int OpenDir();
  // Creates the first free name from the current one on.
  int Create();
  // Cuts the part line of a failed write off, only while the file, of
  // `size`, still ends where the recorder's own write left it.
  bool CutBack(off_t size);
  // Takes the held file's size at the start of a batch.
  void Settle(off_t size);
  void Write(std::string_view data);

  std::filesystem::path dir_;
  std::string base_;
  unsigned index_ = 1;  // 1: <base>, n > 1: <base>_n
  int dir_fd_ = -1;
  bool dir_opened_ = false;    // once opened, a symlink put at its name is not followed
  bool dir_was_link_ = false;  // the directory's name was a symlink when first opened
  int fd_ = -1;
  int err_ = 0;              // of this batch's failed write
  bool need_break_ = false;  // the file does not end in a newline
  off_t run_start_ = 0;      // where the recorder's own bytes at the end begin
  off_t kept_ = 0;           // the end of the last whole line written
  off_t end_ = 0;            // the end of what the recorder wrote
};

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

  // Checks or creates dir, creates this run's file named after the local
  // time now (with a suffix when that name is taken), logs its path and
  // starts the refresh timer with the given period in seconds. Logs a
  // WARN and leaves the recorder idle when dir is not usable; a file it
  // cannot create yet gives a WARN with the reason and each write tries
  // again. A file-system error, or a period the timer refuses (negative),
  // is thrown to the caller.
  // Descriptions come from `config` (the process-wide table by default),
  // which must outlive the recorder's use and not change. Lines are logged
  // on the centre's logger, which outlives the node.
  void Init(std::shared_ptr<rclcpp::Node> node, const std::string& dir, int64_t seconds,
            const diagnostic_center::EventConfigMap& config = diagnostic_center::event_config_map);

  // Hands one event over (what its line needs is copied). Takes
  // record_mutex_ for one push only. Dropped while the recorder is not
  // running.
  void PushRecord(const DiagnosticEvent& event);

  // A period's write, and the last one at an orderly stop after the
  // executor has stopped: appends every queued event to the record file
  // (events whose id is not configured give no line); with no line to
  // write it touches and logs nothing. A record directory or file that has
  // gone is made again (see RecordFile::BeginBatch). When the directory
  // cannot be made or the file cannot be made ready, it logs a WARN with
  // the reason and drops the batch; when a write fails (a full disk)
  // the lines written whole stay, the part of a line that did not fit is cut
  // back off, the rest of the batch is dropped and a WARN gives the reason.
  // The next call tries again.
  void RefreshRecord();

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

  // Readies the record file for a batch; logs the new path when the file
  // was made under another name. Returns 0 or an errno value.
  int BeginRecordBatch();

  std::filesystem::path record_path_;  // guarded by record_mutex_
  std::shared_ptr<rclcpp::TimerBase> record_timer_;
  mutable std::mutex record_mutex_;
  // Guarded by record_mutex_.
  const diagnostic_center::EventConfigMap* config_ = &diagnostic_center::event_config_map;
  PackedEvents record_queue_;
  bool running_ = false;  // guarded by record_mutex_
  // Keeps concurrent writes (timer and stop) in arrival order; taken
  // before record_mutex_.
  std::mutex write_mutex_;
  RecordFile record_file_;  // guarded by write_mutex_

  std::mutex writer_mutex_;  // guards the three below
  std::condition_variable writer_cv_;
  bool write_wanted_ = false;
  bool writer_stop_ = false;
  std::thread writer_;
};

}  // namespace fault_recorder

#endif  // DIAGNOSTIC_CENTER_FAULT_RECORDER_H_
