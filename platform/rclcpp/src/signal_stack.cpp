#include "rclcpp/detail/signal_stack.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

namespace rclcpp {
namespace detail {

namespace {

// Room for the crash handler and a previous handler it chains to; the page
// below it is left unmapped, so that a handler overflowing it faults
// instead of writing into other memory.
size_t stack_size() { return std::max<size_t>(64 * 1024, static_cast<size_t>(SIGSTKSZ)); }

size_t page_size() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace

void* add_alternate_signal_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) {
    return nullptr;
  }
  const size_t guard = page_size();
  void* const mapping = ::mmap(nullptr, guard + stack_size(), PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) {
    return nullptr;
  }
  ::mprotect(mapping, guard, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + guard;
  stack.ss_size = stack_size();
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(mapping, guard + stack_size());
    return nullptr;
  }
  return mapping;
}

void remove_alternate_signal_stack(void* stack) {
  if (stack == nullptr) {
    return;
  }
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  ::munmap(stack, page_size() + stack_size());
}

void block_stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

}  // namespace detail
}  // namespace rclcpp
