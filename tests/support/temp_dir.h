// A temporary directory for one test, and the few file helpers tests use
// on what they find in it.
#ifndef TESTS_SUPPORT_TEMP_DIR_H_
#define TESTS_SUPPORT_TEMP_DIR_H_

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// A fresh directory under `parent` (made when missing; by default the
// system's temporary folder, $TMPDIR or /tmp), named `prefix` plus a
// unique suffix. It is removed with everything in it
// when the object goes, unless Keep() was called (a failed run keeps its
// logs for a person to read). Throws std::runtime_error when it cannot be
// made. Not copyable: one owner removes it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "dc_test_",
                   const std::filesystem::path& parent = std::filesystem::temp_directory_path());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // `path() / name` as a string, for the APIs that take one.
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  void Keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

// A folder under the build tree: on the disk the project is built on, for
// tests of file handling that tmpfs would hide (a disk hands a deleted
// file's inode number to the next file made).
std::filesystem::path DiskTempRoot();

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// The lines of a file without their '\n'; empty when it cannot be read.
std::vector<std::string> ReadLines(const std::filesystem::path& path);
// Replaces the file's content; throws std::runtime_error when it cannot.
void WriteFile(const std::filesystem::path& path, const std::string& content);
// Regular files directly inside `dir` (none when it does not exist).
std::vector<std::string> ListFiles(const std::filesystem::path& dir);

}  // namespace test_support

#endif  // TESTS_SUPPORT_TEMP_DIR_H_
