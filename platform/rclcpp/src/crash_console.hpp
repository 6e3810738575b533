// The console ring, shared by the writer thread that drains it and the
// crash handler that writes what is left of it on a fatal signal.
#ifndef RCLCPP__CRASH_CONSOLE_HPP_
#define RCLCPP__CRASH_CONSOLE_HPP_

#include <signal.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>

namespace rclcpp {
namespace detail {

constexpr size_t kConsoleBufferSize = 1024 * 1024;

// Bytes ever appended (head) and ever written (tail); bytes[i % size] holds
// byte i. head moves under the console's lock, tail on the writer thread
// only; atomic so that the crash handler reads them without the lock.
struct ConsoleRing {
  // Never freed: the crash handler writes from it.
  char *const bytes = new char[kConsoleBufferSize];
  std::atomic<size_t> head{0};
  std::atomic<size_t> tail{0};
  // Set by the writer while a piece may be on its way to the console, so
  // that the crash handler can wait for it (or interrupt it) instead of
  // writing after it.
  std::atomic<bool> writing{false};
};

// Set once a crash signal has come: from then on the writer starts no new
// piece, no line goes in, and the crash handler writes what is left.
extern std::atomic<bool> g_crash_began;

// Lays out the next piece of ring bytes [from, to) for one writev and
// returns its length: all of them when they fit in `limit`, else at most
// `limit` bytes cut after the last line end in them. With PIPE_BUF as the
// limit a pipe takes each piece in one go and never mixes it with another
// write's bytes, so that another write can only land between lines; a line
// longer than that goes in pieces of PIPE_BUF.
size_t next_piece(const char *ring, size_t from, size_t to, size_t limit, iovec parts[2],
                  int *count);

// Called once, on the writer thread.
void note_console_writer_thread();

// The writer holds the crash signals back while a piece is on its way and
// until tail counts what went, so that the crash handler, wherever it runs,
// starts from the true tail: hold_crash_signals returns the mask to give
// back to release_crash_signals. A crash handler on another thread
// interrupts the piece instead of waiting for it.
sigset_t hold_crash_signals();
void release_crash_signals(const sigset_t &previous);

// Makes the crash signals write `ring` up to its head first.
void install_crash_handlers(ConsoleRing &ring);

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__CRASH_CONSOLE_HPP_
