// Logs argv[1] numbered lines of argv[2] bytes each, the '\n' included
// (the test sets the console format to the message alone): "line NNNNN "
// and x's. Says "logged" on stdout once all of them are in the console
// buffer, then waits until they are written and exits 0 (1 when they were
// not written within a minute).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "rclcpp/logger.hpp"
#include "rclcpp/logging.hpp"

int main(int argc, char** argv) {
  constexpr size_t kHead = 11;  // "line NNNNN "
  const int lines = argc > 2 ? std::atoi(argv[1]) : 0;
  const size_t length = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  if (lines <= 0 || lines > 99999 || length <= kHead + 1) return 2;
  const std::string xs(length - kHead - 1, 'x');
  const rclcpp::Logger logger = rclcpp::get_logger("console_child");
  for (int i = 0; i < lines; ++i) {
    RCLCPP_INFO(logger, "line %05d %s", i, xs.c_str());
  }
  const char kLogged[] = "logged\n";
  if (::write(STDOUT_FILENO, kLogged, sizeof(kLogged) - 1) < 0) return 1;
  return rclcpp::detail::flush_console_output(std::chrono::seconds(60)) ? 0 : 1;
}
