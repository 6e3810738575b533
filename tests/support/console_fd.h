// Consoles for tests of what a child writes: a pseudo-terminal in raw mode,
// and reading one to its end.
#ifndef TESTS_SUPPORT_CONSOLE_FD_H_
#define TESTS_SUPPORT_CONSOLE_FD_H_

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace test_support {

// Opens a pseudo-terminal: fds[0] the master (the test reads it), fds[1]
// the terminal (the child's console). Raw, so bytes arrive as written (no
// "\r\n" for "\n"). Throws when none can be had.
inline void OpenRawPty(int fds[2]) {
  fds[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fds[0] < 0 || ::grantpt(fds[0]) != 0 || ::unlockpt(fds[0]) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  fds[1] = ::open(::ptsname(fds[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios raw{};
  if (fds[1] < 0 || ::tcgetattr(fds[1], &raw) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  ::cfmakeraw(&raw);
  ::tcsetattr(fds[1], TCSANOW, &raw);
}

// Appends what `fd` gives until its end, or an error other than EINTR (a
// terminal's end reads EIO once the other side has gone).
inline void AppendUntilEnd(int fd, std::string& out) {
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) != 0;) {
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
    } else if (errno != EINTR) {
      break;
    }
  }
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_CONSOLE_FD_H_
