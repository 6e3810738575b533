// Logs inside a timer callback and then ends itself the way argv[1] names:
// "abort", "segv" (a write through a null pointer), "fpe" (an integer
// division by zero) or "overflow" (endless recursion, a stack overflow).
// With "flood" as argv[2], a thread logs as fast as it can, and goes on
// while the process crashes, so that the buffer is full of unwritten lines
// and the writer busy. Just before the fault "crashing" goes to stdout.
// What the crash leaves on stderr is the test.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "rclcpp/rclcpp.hpp"

namespace {

// Not constants, so the compiler cannot see the fault coming.
volatile std::uintptr_t g_null_address = 0;
volatile int g_one = 1;
volatile int g_zero = 0;

// Deep enough to pass any stack; the frame's array keeps each call from
// being turned into a loop.
int Recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  return g_one != 0 ? Recurse(depth + 1) + frame[0] : 0;
}

// Lines a regular expression can tell apart from a line spliced into
// another.
constexpr int kFloodLinesBeforeTheCrash = 20000;
std::atomic<int> g_flood_lines{0};

void Flood(const rclcpp::Logger& logger) {
  const std::string payload(100, 'x');
  for (int i = 0;; ++i) {
    RCLCPP_INFO(logger, "flood line %d %s", i, payload.c_str());
    g_flood_lines.store(i + 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string how = argc > 1 ? argv[1] : "";
  const bool flood = argc > 2 && std::string(argv[2]) == "flood";
  if (how != "abort" && how != "segv" && how != "fpe" && how != "overflow") {
    std::fprintf(stderr,
                 "crash_child: the first argument must be abort, segv, fpe or overflow, the second "
                 "flood or nothing\n");
    return 2;
  }
  // No core files from the test.
  const struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  const char* ros_argv[] = {argv[0]};
  rclcpp::init(1, ros_argv);
  auto node = std::make_shared<rclcpp::Node>("crash_child");
  if (flood) {
    std::thread(Flood, node->get_logger()).detach();
  }
  auto timer = node->create_wall_timer(std::chrono::milliseconds(1), [&node, &how, flood] {
    if (flood && g_flood_lines.load() < kFloodLinesBeforeTheCrash) {
      return;
    }
    RCLCPP_INFO(node->get_logger(), "info line before the crash");
    RCLCPP_WARN(node->get_logger(), "warn line before the crash");
    const char kMark[] = "crashing\n";
    if (::write(STDOUT_FILENO, kMark, sizeof(kMark) - 1) < 0) {
      std::abort();
    }
    if (how == "abort") {
      std::abort();
    } else if (how == "segv") {
      *reinterpret_cast<volatile int*>(g_null_address) = 1;
    } else if (how == "fpe") {
      std::printf("%d\n", g_one / g_zero);
    } else {
      std::printf("%d\n", Recurse(0));
    }
  });
  rclcpp::spin(node);
  return 0;
}
