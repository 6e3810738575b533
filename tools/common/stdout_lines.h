// What a tool prints on stdout, written by a thread of its own.
#ifndef TOOLS_COMMON_STDOUT_LINES_H_
#define TOOLS_COMMON_STDOUT_LINES_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace tools {

// The one writer of the process's stdout. A stdout that takes nothing (a
// pager stopped, a pipe nobody reads) holds up only its thread: whoever
// waits for a line gives up on Stop(), and the process exits without the
// lines stdout did not take. A stdout whose write fails for good (a pipe
// whose reader left, with SIGPIPE ignored; a descriptor not open for
// writing) is gone: what was queued and what comes later counts as taken
// and is lost. Never destroyed, since its thread may still wait in a write
// at exit.
//
// Thread safety: every member may be called from any thread.
class StdoutLines {
 public:
  // What the queue holds at most; later text is dropped until stdout
  // takes some.
  static constexpr size_t kMaxPending = 64u << 20;

  static StdoutLines& Get();

  // Queues `text` (whole lines) without waiting. Returns the position to
  // wait for, or 0 when `text` is dropped because kMaxPending bytes wait
  // already.
  uint64_t Add(std::string_view text);
  // Waits until stdout took everything up to `position`, at most until
  // `deadline`; false at the deadline or once Stop() was called.
  bool WaitWritten(uint64_t position, std::chrono::steady_clock::time_point deadline =
                                          std::chrono::steady_clock::time_point::max());
  // Queues `text` and waits until stdout took it; false when it was
  // dropped or Stop() came first.
  bool Print(std::string_view text) {
    const uint64_t end = Add(text);
    return end != 0 && WaitWritten(end);
  }
  // Waits until stdout took everything queued so far, as WaitWritten.
  bool Flush(std::chrono::steady_clock::time_point deadline);
  // Ends every wait, now and later. The writer goes on.
  void Stop();
  // Called on the writer's thread, once stdout took text again, with the
  // count of texts dropped since its last call.
  void SetDropNotice(void (*notice)(uint64_t dropped));
  // Called once on the writer's thread when stdout is gone, with the
  // write's errno.
  void SetGoneNotice(void (*notice)(int error));

 private:
  StdoutLines() = default;
  void WriterMain();

  std::mutex mutex_;
  std::condition_variable wake_;     // text queued
  std::condition_variable written_;  // written_end_ moved, or Stop()
  std::string pending_;
  uint64_t added_end_ = 0;    // bytes ever queued
  uint64_t written_end_ = 0;  // bytes ever taken by stdout (or given up)
  uint64_t dropped_ = 0;
  void (*notice_)(uint64_t) = nullptr;
  void (*gone_notice_)(int) = nullptr;
  bool stopped_ = false;
  bool gone_ = false;
  bool writer_started_ = false;
};

}  // namespace tools

#endif  // TOOLS_COMMON_STDOUT_LINES_H_
