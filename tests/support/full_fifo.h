// A console a child cannot write to: a FIFO held open and never read.
#ifndef TESTS_SUPPORT_FULL_FIFO_H_
#define TESTS_SUPPORT_FULL_FIFO_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "temp_dir.h"

namespace test_support {

// A FIFO in `dir` held open and never read, full before the child starts:
// the child's first write to it waits for good.
class FullFifo {
 public:
  explicit FullFifo(const test_support::TempDir& dir) : path_(dir.File("stderr.fifo")) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    held_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(held_, 0);
    const int filler = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(filler, 0);
    const std::string block(4096, 'f');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, EAGAIN);
    ::close(filler);
  }
  ~FullFifo() { ::close(held_); }
  FullFifo(const FullFifo&) = delete;
  FullFifo& operator=(const FullFifo&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int held_ = -1;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_FULL_FIFO_H_
