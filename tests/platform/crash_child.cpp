// Logs inside a timer callback and then ends itself the way argv[1] names:
// "abort", "segv" (a write through a null pointer) or "fpe" (an integer
// division by zero). What the crash leaves on stderr is the test.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "rclcpp/rclcpp.hpp"

namespace {

// Not constants, so the compiler cannot see the fault coming.
volatile std::uintptr_t g_null_address = 0;
volatile int g_one = 1;
volatile int g_zero = 0;

}  // namespace

int main(int argc, char** argv) {
  const std::string how = argc > 1 ? argv[1] : "";
  if (how != "abort" && how != "segv" && how != "fpe") {
    std::fprintf(stderr, "crash_child: the first argument must be abort, segv or fpe\n");
    return 2;
  }
  // No core files from the test.
  const struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  const char* ros_argv[] = {argv[0]};
  rclcpp::init(1, ros_argv);
  auto node = std::make_shared<rclcpp::Node>("crash_child");
  auto timer = node->create_wall_timer(std::chrono::milliseconds(1), [&node, &how] {
    RCLCPP_INFO(node->get_logger(), "info line before the crash");
    RCLCPP_WARN(node->get_logger(), "warn line before the crash");
    if (how == "abort") {
      std::abort();
    } else if (how == "segv") {
      *reinterpret_cast<volatile int*>(g_null_address) = 1;
    } else {
      std::printf("%d\n", g_one / g_zero);
    }
  });
  rclcpp::spin(node);
  return 0;
}
