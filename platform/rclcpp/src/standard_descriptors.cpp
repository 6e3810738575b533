#include "rclcpp/detail/standard_descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace rclcpp {
namespace detail {

void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, as those below it are open.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // Another thread took the number first: it is held, as wanted.
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

}  // namespace detail
}  // namespace rclcpp
