#include "diagnostic_center/record_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace fault_recorder {

namespace fs = std::filesystem;

namespace {

bool IsSymlinkAt(int dir_fd, const char* name) {
  struct stat st {};
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

bool Denied(int err) { return err == EACCES || err == EPERM; }

}  // namespace

RecordDir::RecordDir(const fs::path& path) : path_(path) {
  for (const fs::path& part : path.relative_path()) {
    const std::string name = part.string();
    if (!name.empty() && name != ".") components_.push_back(Component{name, false});
  }
}

DirOpen RecordDir::Open() {
  DirOpen out;
  if (path_.empty()) {
    out.err = ENOENT;
    out.at_last = true;
    return out;
  }
  const bool first = !seen_;
  seen_ = true;
  int fd = ::open(path_.has_root_directory() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    out.err = errno;
    out.denied = Denied(out.err);
    return out;
  }
  fs::path so_far = path_.root_path();
  for (size_t i = 0; i < components_.size(); ++i) {
    Component& c = components_[i];
    const char* name = c.name.c_str();
    const bool last = i + 1 == components_.size();
    so_far /= c.name;
    if (first) c.follow = IsSymlinkAt(fd, name);
    const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (c.follow ? 0 : O_NOFOLLOW);
    int next = ::openat(fd, name, flags);
    int err = next < 0 ? errno : 0;
    bool made = false;
    if (next < 0 && err == ENOENT) {
      if (::mkdirat(fd, name, 0777) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        out.err = errno;
        out.at_last = last;
        ::close(fd);
        return out;
      }
      // What was just made is opened for reading, for its fchmod; whatever
      // stands at the name by now is opened by the same rule as before.
      next = ::openat(fd, name,
                      made && last ? O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC : flags);
      err = next < 0 ? errno : 0;
    }
    if (next < 0) {
      out.err = err;
      out.at_last = last;
      if (!c.follow && (err == ENOTDIR || err == ELOOP) && IsSymlinkAt(fd, name)) {
        out.err = ELOOP;
        out.link = so_far;
      } else {
        out.denied = Denied(err);
      }
      ::close(fd);
      return out;
    }
    ::close(fd);
    fd = next;
    if (made && last) {
      // Someone else's directory put at the name meanwhile keeps its mode.
      struct stat st {};
      if (::fstat(fd, &st) != 0 || (st.st_uid == ::geteuid() && ::fchmod(fd, 0744) != 0)) {
        out.err = errno;
        out.at_last = true;
        ::close(fd);
        return out;
      }
    }
  }
  out.fd = fd;
  return out;
}

RecordDirResult PrepareRecordDir(RecordDir& dir, int* fd) {
  const DirOpen opened = dir.Open();
  if (opened.fd >= 0) {
    *fd = opened.fd;
    return RecordDirResult::kReady;
  }
  const std::error_code ec(opened.err, std::generic_category());
  if (!opened.link.empty()) throw fs::filesystem_error("is a symbolic link", opened.link, ec);
  if (opened.at_last && opened.err == ENOTDIR) return RecordDirResult::kNotDirectory;
  // Made by nobody: a dangling symlink, or removed again at once.
  if (opened.at_last && opened.err == ENOENT) return RecordDirResult::kNotCreated;
  throw fs::filesystem_error("cannot open or create the record directory", dir.path(), ec);
}

}  // namespace fault_recorder
