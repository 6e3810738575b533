#ifndef DIAGNOSTIC_CENTER_RECORD_DIR_H_
#define DIAGNOSTIC_CENTER_RECORD_DIR_H_

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace fault_recorder {

// Outcome of opening the record directory.
struct DirOpen {
  int fd = -1;            // the directory (a dirfd), owned by the caller; -1 on failure
  int err = 0;            // errno of the failure
  bool at_last = false;   // the failure is at the directory itself, not a parent
  bool denied = false;    // a lookup was refused (no search permission): where
                          // the path leads now is not known
  bool dangling = false;  // err is ENOENT: a symlink stands at the name and
                          // leads nowhere
  // Set (with err ELOOP) when the failure is a symlink that is not followed:
  // the path up to and including it.
  std::filesystem::path link;
};

// The record directory, named by a path and opened one component at a time
// from the root (or the working directory), each relative to its parent
// held open. A component that was a symlink at the first open is followed,
// as the user chose. A symlink found later (at a component, or on the way
// its target leads) is followed only when root or this user owns it, who
// alone could have put it there for us; its target is then walked the same
// way, 40 links at most. Anybody else's is never followed. Missing
// components of the path are made with mkdirat in their parent (nothing is
// made on a symlink's way); the directory itself, when made here, gets mode
// 0744 with fchmod on the opened directory (and only when this user owns it).
class RecordDir {
 public:
  RecordDir() = default;
  explicit RecordDir(const std::filesystem::path& path);

  // Opens the directory, making what is missing. The first call notes
  // which components are symlinks.
  DirOpen Open();

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Component {
    std::string name;
    bool follow = false;  // a symlink at the first open
  };

  std::filesystem::path path_;
  std::vector<Component> components_;
  bool seen_ = false;  // the first open has noted the symlinks
};

// Outcome of examining (and creating) the record directory at start-up.
enum class RecordDirResult {
  kReady,         // the directory exists (or was just created with mode 0744)
  kNotDirectory,  // something that is not a directory is in the way
  kNotCreated,    // it was made, and removed again before it could be opened
};

// Start-up's check: opens `dir` for the first time, making it with all its
// parents when missing. kReady sets *fd to the opened directory; any other
// failure (no permission, a parent that is not a directory, a symlink that
// leads nowhere, another user's symlink put in while it was made) is thrown
// as std::filesystem::filesystem_error.
RecordDirResult PrepareRecordDir(RecordDir& dir, int* fd);

}  // namespace fault_recorder

#endif  // DIAGNOSTIC_CENTER_RECORD_DIR_H_
