#include "diagnostic_center/record_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace fault_recorder {

namespace fs = std::filesystem;

namespace {

bool SameFile(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// A short write gives no errno; a file size limit is the one cause that can
// be told for certain (the write stopped at the limit).
int ShortWriteError(off_t end) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      end >= static_cast<off_t>(limit.rlim_cur)) {
    return EFBIG;
  }
  return RecordFile::kShortWrite;
}

}  // namespace

void RecordFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
  fd_ = -1;
  dir_fd_ = -1;
}

void RecordFile::Reset(RecordDir dir, int dir_fd, const std::string& base) {
  Close();
  dir_ = std::move(dir);
  dir_fd_ = dir_fd;
  dir_fresh_ = dir_fd >= 0;
  base_ = base;
  index_ = 1;
  err_ = 0;
  need_break_ = false;
  run_start_ = kept_ = end_ = 0;
}

std::string RecordFile::Name() const {
  return index_ == 1 ? base_ : base_ + "_" + std::to_string(index_);
}

fs::path RecordFile::Path() const { return dir_.path() / Name(); }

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
  // [run_start_, end_) is the recorder's own run of bytes; before it may
  // stand another writer's.
  const off_t cut = std::max(kept_, run_start_);
  if (cut >= end_ || size != end_) return false;
  int rc;
  while ((rc = ::ftruncate(fd_, cut)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return false;
  run_start_ = kept_ = end_ = cut;
  return true;
}

BatchStart RecordFile::BeginBatch() {
  BatchStart out;
  err_ = 0;
  int unchecked = 0;
  if (dir_fresh_) {
    dir_fresh_ = false;
  } else {
    const DirOpen now = dir_.Open();
    if (now.fd < 0 && !(now.denied && fd_ >= 0)) {
      out.err = now.err;
      out.link = now.link;
      return out;
    }
    if (now.fd < 0) {
      unchecked = now.err;
    } else if (dir_fd_ >= 0 && SameFile(dir_fd_, now.fd)) {
      ::close(now.fd);
    } else {
      // Renamed, removed or replaced: the lines go where the path leads.
      if (dir_fd_ >= 0) ::close(dir_fd_);
      if (fd_ >= 0) ::close(fd_);
      dir_fd_ = now.fd;
      fd_ = -1;
    }
  }
  if (fd_ >= 0) {
    struct stat mine {};
    if (::fstat(fd_, &mine) != 0) {
      out.err = errno;
      return out;
    }
    bool keep = false;
    if (unchecked == 0) {
      struct stat at {};
      if (::fstatat(dir_fd_, Name().c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0) {
        keep = at.st_dev == mine.st_dev && at.st_ino == mine.st_ino;
      } else if (errno != ENOENT) {
        unchecked = errno;
      }
    }
    // Unchecked, the held file is still the recorder's own while it has a name.
    if (unchecked != 0) keep = mine.st_nlink > 0;
    if (keep) {
      // A cut-back that failed in the last batch is done now.
      const off_t size = CutBack(mine.st_size) ? end_ : mine.st_size;
      char last = '\n';
      need_break_ = size > 0 && ::pread(fd_, &last, 1, size - 1) == 1 && last != '\n';
      run_start_ = kept_ = end_ = size;
      out.ready = true;
      out.unchecked = unchecked != 0;
      out.err = unchecked;
      return out;
    }
    // Removed, renamed or replaced: made again, under the next free name
    // when something else holds this one.
    ::close(fd_);
    fd_ = -1;
  }
  if (const int err = Create()) {
    out.err = err;
    return out;
  }
  out.ready = true;
  return out;
}

void RecordFile::Write(std::string_view data) {
  if (err_ != 0 || data.empty()) return;
  ssize_t n;
  while ((n = ::write(fd_, data.data(), data.size())) < 0 && errno == EINTR) {
  }
  if (n < 0) {
    err_ = errno;
    return;
  }
  // Appending, the offset after a write is the end of what it wrote.
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) {
    err_ = errno;
    return;
  }
  const off_t start = at - n;
  if (start != end_) run_start_ = start;  // another writer appended in between
  const void* nl = ::memrchr(data.data(), '\n', static_cast<size_t>(n));
  if (nl != nullptr) kept_ = start + (static_cast<const char*>(nl) - data.data()) + 1;
  end_ = at;
  // The rest of a line never goes in a second write: another writer's
  // bytes could land between its parts.
  if (static_cast<size_t>(n) < data.size()) err_ = ShortWriteError(at);
}

void RecordFile::Append(std::string_view lines) {
  if (lines.empty()) return;
  if (!need_break_) {
    Write(lines);
    return;
  }
  // Another writer's unterminated line is ended in the same write.
  std::string text;
  text.reserve(lines.size() + 1);
  text += '\n';
  text.append(lines);
  need_break_ = false;
  Write(text);
}

int RecordFile::EndBatch() {
  // Cutting back frees the space, so it works on a full disk too; if it
  // fails, the next batch tries again.
  struct stat st {};
  if (err_ != 0 && fd_ >= 0 && ::fstat(fd_, &st) == 0) CutBack(st.st_size);
  return err_;
}

}  // namespace fault_recorder
