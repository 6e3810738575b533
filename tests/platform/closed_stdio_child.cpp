// Started with descriptors 0, 1 and 2 closed: writes what each of them is
// after rclcpp::init (its /proc link, or "closed") to the file argv[1]
// names, then logs, and runs until a stop signal (exit 0) or, with "abort"
// as argv[2], aborts.
#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "rclcpp/rclcpp.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // No core files from the test.
  const struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  const char* ros_argv[] = {argv[0]};
  rclcpp::init(1, ros_argv);
  {
    std::ofstream report(std::string(argv[1]) + ".part");
    for (int fd = 0; fd <= 2; ++fd) {
      char target[PATH_MAX] = {};
      const std::string link = "/proc/self/fd/" + std::to_string(fd);
      const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
      report << (n > 0 ? std::string(target, static_cast<size_t>(n)) : "closed") << "\n";
    }
  }
  std::rename((std::string(argv[1]) + ".part").c_str(), argv[1]);
  const auto logger = rclcpp::get_logger("closed_stdio_child");
  for (int i = 0; i < 1000; ++i) {
    RCLCPP_INFO(logger, "line %d of a console nobody has", i);
  }
  if (argc > 2 && std::string(argv[2]) == "abort") std::abort();
  while (rclcpp::ok()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  rclcpp::shutdown();
  return 0;
}
