#ifndef DIAGNOSTIC_CENTER_RECORD_FILE_H_
#define DIAGNOSTIC_CENTER_RECORD_FILE_H_

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "diagnostic_center/record_dir.h"

namespace fault_recorder {

// What readying the record file for a batch found.
struct BatchStart {
  bool ready = false;          // lines may be appended
  bool unchecked = false;      // ready, but whether the path still leads to the
                               // file could not be checked (err says why)
  int err = 0;                 // why it is not ready, or why it went unchecked
  std::filesystem::path link;  // err is ELOOP: this symlink stands where none was
};

// This run's record file, held open from its creation to the end of the
// run, in the record directory, also held open: the recorder makes the file
// itself (O_EXCL, never following a symlink) and never writes into, or cuts
// back, anything else. The name is <base>, or <base>_2, <base>_3, ... when
// that is taken.
//
// A batch is BeginBatch, any number of Append calls with whole lines, and
// EndBatch. Used by one thread at a time.
class RecordFile {
 public:
  RecordFile() = default;
  ~RecordFile() { Close(); }
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Closes what is held and sets the directory and the name of this start.
  // `dir_fd` (taken over) is `dir` just opened, or -1 to open it at the
  // first batch; nothing else is opened or made yet.
  void Reset(RecordDir dir, int dir_fd, const std::string& base);

  // Readies the file for a batch. Before it, the directory's path is opened
  // again (see RecordDir): when it no longer leads to the held directory
  // (renamed, removed) the directory found or made there is used. When the
  // name no longer leads to the held file, the file is made again under it,
  // or under the next free suffix when something else holds it. When the
  // path or the name cannot be checked (no search permission), the held
  // file is used while it still has a name. A part line that an earlier
  // failed write left is cut back now if the file still ends with it; a
  // file that does not end in a newline gets one before the next line.
  BatchStart BeginBatch();

  // Appends `lines` in one write. A write that fails or goes in short ends
  // the batch's writing. Only after a BeginBatch that was ready.
  void Append(std::string_view lines);

  // Ends the batch: returns 0 when every Append went in whole, else the
  // errno of the failed write (kShortWrite for a short one), after cutting
  // the part line that did not fit back off when the file still ends with
  // it, so that the file holds the recorder's whole lines only.
  int EndBatch();

  // The file's current name (it may not exist yet).
  std::filesystem::path Path() const;

  // EndBatch's result for a write that went in short with no errno.
  static constexpr int kShortWrite = -1;

 private:
  std::string Name() const;
  void Close();
  // Creates the first free name from the current one on.
  int Create();
  // Cuts a failed write's part line back off, when the file, of `size`,
  // still ends where the recorder's write left it; true when it did.
  bool CutBack(off_t size);
  void Write(std::string_view data);

  RecordDir dir_;
  std::string base_;
  unsigned index_ = 1;  // 1: <base>, n > 1: <base>_n
  int dir_fd_ = -1;
  bool dir_fresh_ = false;  // dir_fd_ was opened by the caller just before
  int fd_ = -1;
  int err_ = 0;              // of this batch's failed write
  bool need_break_ = false;  // the file does not end in a newline
  off_t run_start_ = 0;      // where the recorder's own bytes at the end begin
  off_t kept_ = 0;           // the end of the last whole line written
  off_t end_ = 0;            // the end of what the recorder wrote
};

}  // namespace fault_recorder

#endif  // DIAGNOSTIC_CENTER_RECORD_FILE_H_
