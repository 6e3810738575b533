#include "diagnostic_center/record_dir.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace fault_recorder {

namespace fs = std::filesystem;

namespace {

// Symlinks followed in one open at most, as in the kernel's own path walk:
// a loop fails instead of holding the writer.
constexpr int kMaxLinks = 40;

bool IsSymlinkAt(int dir_fd, const char* name) {
  struct stat st {};
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

bool Denied(int err) { return err == EACCES || err == EPERM; }

// One step of the walk: a directory opened (fd), or why not.
struct Step {
  int fd = -1;
  int err = 0;
  bool denied = false;
  fs::path link;  // err is ELOOP: the symlink refused
};

Step Failed(int err) {
  Step s;
  s.err = err;
  s.denied = Denied(err);
  return s;
}

Step OpenNoFollow(int parent, const std::string& name, const fs::path& shown, int* links);

// Follows the symlink `name` in `parent` (shown as `shown`) that was not
// there at the first open. Only a link owned by root or by this user is
// followed: nobody else could have put one of theirs there for us to
// follow (the kernel's protected_symlinks reasons alike). The link itself
// is opened, so its owner and its text come from the same inode, and its
// target is walked here component by component under the same rule, not
// by the kernel: swapping the link after the check changes nothing.
Step FollowNewLink(int parent, const std::string& name, const fs::path& shown, int* links) {
  if (++*links > kMaxLinks) return Failed(ELOOP);
  const int link_fd = ::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (link_fd < 0) return Failed(errno);
  struct stat st {};
  if (::fstat(link_fd, &st) != 0) {
    const int err = errno;
    ::close(link_fd);
    return Failed(err);
  }
  if (S_ISDIR(st.st_mode)) {
    Step s;  // a directory again by now
    s.fd = link_fd;
    return s;
  }
  if (!S_ISLNK(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid())) {
    ::close(link_fd);
    if (!S_ISLNK(st.st_mode)) return Failed(ENOTDIR);
    Step s = Failed(ELOOP);
    s.link = shown;
    return s;
  }
  std::string text(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(link_fd, "", text.data(), text.size());
  const int read_err = errno;
  ::close(link_fd);
  if (n < 0) return Failed(read_err);
  if (static_cast<size_t>(n) == text.size()) return Failed(ENAMETOOLONG);
  text.resize(static_cast<size_t>(n));
  const fs::path target(text);
  int fd = target.has_root_directory() ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                       : ::fcntl(parent, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Failed(errno);
  fs::path at = target.has_root_directory() ? fs::path("/") : shown.parent_path();
  for (const fs::path& part : target.relative_path()) {
    const std::string component = part.string();
    if (component.empty() || component == ".") continue;
    at /= component;
    const Step next = OpenNoFollow(fd, component, at, links);
    ::close(fd);
    if (next.fd < 0) return next;
    fd = next.fd;
  }
  Step s;
  s.fd = fd;
  return s;
}

// Opens the directory `name` in `parent` without letting the kernel follow
// a symlink there; one found is followed (or refused) by FollowNewLink.
Step OpenNoFollow(int parent, const std::string& name, const fs::path& shown, int* links) {
  const int fd = ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    Step s;
    s.fd = fd;
    return s;
  }
  const int err = errno;
  if ((err == ENOTDIR || err == ELOOP) && IsSymlinkAt(parent, name.c_str())) {
    return FollowNewLink(parent, name, shown, links);
  }
  return Failed(err);
}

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
  int links = 0;
  fs::path so_far = path_.root_path();
  for (size_t i = 0; i < components_.size(); ++i) {
    Component& c = components_[i];
    const char* name = c.name.c_str();
    const bool last = i + 1 == components_.size();
    so_far /= c.name;
    if (first) c.follow = IsSymlinkAt(fd, name);
    // A symlink there at the first open is the user's choice and the
    // kernel follows it; any other goes through OpenNoFollow's rule.
    const auto open_step = [&]() {
      if (!c.follow) return OpenNoFollow(fd, c.name, so_far, &links);
      Step s;
      s.fd = ::openat(fd, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (s.fd < 0) s = Failed(errno);
      return s;
    };
    Step next = open_step();
    bool made = false;
    if (next.fd < 0 && next.err == ENOENT) {
      if (::mkdirat(fd, name, 0777) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        out.err = errno;
        out.at_last = last;
        ::close(fd);
        return out;
      }
      if (made && last) {
        // What was just made is opened for reading, for its fchmod; a
        // symlink put at the name by now goes by the rule above, and what
        // it leads to is not what was made.
        next.fd = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next.fd < 0) {
          const int err = errno;
          made = false;
          next = (err == ENOTDIR || err == ELOOP) && IsSymlinkAt(fd, name)
                     ? FollowNewLink(fd, c.name, so_far, &links)
                     : Failed(err);
        }
      } else {
        next = open_step();
      }
    }
    if (next.fd < 0) {
      out.err = next.err;
      out.at_last = last;
      out.denied = next.denied;
      out.link = next.link;
      out.dangling = next.err == ENOENT && IsSymlinkAt(fd, name);
      ::close(fd);
      return out;
    }
    ::close(fd);
    fd = next.fd;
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
  // Made, and removed again before it could be opened. A symlink that
  // leads nowhere is an error like any other on the way.
  if (opened.at_last && opened.err == ENOENT && !opened.dangling) {
    return RecordDirResult::kNotCreated;
  }
  throw fs::filesystem_error("cannot open or create the record directory", dir.path(), ec);
}

}  // namespace fault_recorder
