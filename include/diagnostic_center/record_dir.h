#ifndef DIAGNOSTIC_CENTER_RECORD_DIR_H_
#define DIAGNOSTIC_CENTER_RECORD_DIR_H_

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace fault_recorder {

// Outcome of opening the record directory.
struct DirOpen {
  int fd = -1;           // the directory (a dirfd), owned by the caller; -1 on failure
  int err = 0;           // errno of the failure
  bool at_last = false;  // the failure is at the directory itself, not a parent
  bool denied = false;   // a lookup was refused (no search permission): where
                         // the path leads now is not known
  // Set (with err ELOOP) when the failure is a symlink standing where the
  // first open found none: the path up to and including it.
  std::filesystem::path link;
};

// The record directory, named by a path and opened one component at a time
// from the root (or the working directory), each relative to its parent
// held open, so that no symlink put at any component later is followed: a
// component that was a symlink at the first open is followed, as the user
// chose, any other never is. Missing components are made with mkdirat in
// their parent; the directory itself, when made here, gets mode 0744 with
// fchmod on the opened directory (and only when this user owns it).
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
  kNotCreated,    // creating it reported that nothing was made, and no directory is there
};

// Start-up's check: opens `dir` for the first time, making it with all its
// parents when missing. kReady sets *fd to the opened directory; any other
// failure (no permission, a parent that is not a directory, a symlink put
// in while it was made) is thrown as std::filesystem::filesystem_error.
RecordDirResult PrepareRecordDir(RecordDir& dir, int* fd);

}  // namespace fault_recorder

#endif  // DIAGNOSTIC_CENTER_RECORD_DIR_H_
