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

namespace {

// gRPC opens a descriptor (an eventfd) in its static initialisers, before
// main runs, and would take a closed 0, 1 or 2. Of all the functions that
// run before main, only the program's preinit array comes before every
// shared library's initialisers: it is part of each program that calls
// open_standard_descriptors, as this file then is.
void open_standard_descriptors_first(int, char**, char**) { open_standard_descriptors(); }

__attribute__((section(".preinit_array"), used)) void (*const kOpenStandardDescriptorsFirst)(
    int, char**, char**) = &open_standard_descriptors_first;

}  // namespace

}  // namespace detail
}  // namespace rclcpp
