#include "stdout_lines.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace tools {

StdoutLines& StdoutLines::Get() {
  static StdoutLines* lines = new StdoutLines();
  return *lines;
}

uint64_t StdoutLines::Add(std::string_view text) {
  bool start = false;
  uint64_t end = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gone_) {
      // Nowhere to go: taken, and lost, at once.
      added_end_ += text.size();
      written_end_ = added_end_;
      return added_end_;
    }
    if (added_end_ - written_end_ >= kMaxPending) {
      ++dropped_;
      return 0;
    }
    pending_.append(text);
    added_end_ += text.size();
    end = added_end_;
    start = !writer_started_;
    writer_started_ = true;
  }
  if (start) {
    // Started with the first line, so that a tool that prints nothing has
    // no such thread, and one that holds its signals back first (the sink)
    // hands that mask on.
    std::thread([this] { WriterMain(); }).detach();
  }
  wake_.notify_one();
  return end;
}

bool StdoutLines::WaitWritten(uint64_t position, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return written_.wait_until(lock, deadline, [&] {
    return stopped_ || written_end_ >= position;
  }) && !stopped_;
}

bool StdoutLines::Flush(std::chrono::steady_clock::time_point deadline) {
  uint64_t end = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    end = added_end_;
  }
  return WaitWritten(end, deadline);
}

void StdoutLines::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  written_.notify_all();
}

void StdoutLines::SetDropNotice(void (*notice)(uint64_t dropped)) {
  std::lock_guard<std::mutex> lock(mutex_);
  notice_ = notice;
}

void StdoutLines::SetGoneNotice(void (*notice)(int error)) {
  std::lock_guard<std::mutex> lock(mutex_);
  gone_notice_ = notice;
}

namespace {

// Writes all of `text`, waiting as long as stdout takes nothing. Returns
// 0, or the errno of a write that fails for good: with a full disk the
// text is lost, and the next may still go.
int WriteAll(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      // Someone made stdout non-blocking.
      pollfd ready = {STDOUT_FILENO, POLLOUT, 0};
      ::poll(&ready, 1, -1);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno != ENOSPC && errno != EDQUOT) {
      return errno;
    } else {
      return 0;
    }
  }
  return 0;
}

}  // namespace

void StdoutLines::WriterMain() {
  std::string batch;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !pending_.empty(); });
    batch.clear();
    batch.swap(pending_);
    lock.unlock();
    const int error = WriteAll(batch);
    lock.lock();
    written_end_ += batch.size();
    if (batch.capacity() > (1u << 20)) {
      // What a long stall left behind.
      std::string().swap(batch);
    }
    if (error != 0) {
      // Stdout is gone: what waits for it is lost with the batch, and so
      // is what comes later (Add takes it at once), without counting.
      gone_ = true;
      std::string().swap(pending_);
      written_end_ = added_end_;
      dropped_ = 0;
    }
    written_.notify_all();
    if (error != 0) {
      auto* const notice = gone_notice_;
      lock.unlock();
      if (notice != nullptr) notice(error);
      lock.lock();
      // Nothing is queued any more: this thread sleeps for good.
      continue;
    }
    if (dropped_ > 0 && notice_ != nullptr) {
      const uint64_t dropped = dropped_;
      dropped_ = 0;
      auto* const notice = notice_;
      lock.unlock();
      notice(dropped);
      lock.lock();
    }
  }
}

}  // namespace tools
