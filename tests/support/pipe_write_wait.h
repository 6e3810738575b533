// Whether a child sleeps in a write to a pipe or FIFO that takes nothing,
// or anywhere else in the kernel that its /proc wchan names.
#ifndef TESTS_SUPPORT_PIPE_WRITE_WAIT_H_
#define TESTS_SUPPORT_PIPE_WRITE_WAIT_H_

#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <string>

namespace test_support {

// True when a thread of `pid` sleeps in a kernel function whose name ends
// in `wchan_end` (its /proc wchan).
inline bool SleepsIn(pid_t pid, const std::string& wchan_end) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream wchan(tasks + "/" + entry->d_name + "/wchan");
    std::string where;
    if (std::getline(wchan, where) && where.size() >= wchan_end.size() &&
        where.compare(where.size() - wchan_end.size(), wchan_end.size(), wchan_end) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// True when a thread of `pid` sleeps in the kernel's pipe write ("pipe_write",
// "anon_pipe_write" since Linux 6.15), i.e. the child has reached a write
// that waits for a reader.
inline bool WaitsInPipeWrite(pid_t pid) { return SleepsIn(pid, "pipe_write"); }

}  // namespace test_support

#endif  // TESTS_SUPPORT_PIPE_WRITE_WAIT_H_
