// Logs at exit where the node's libraries do: from the destructor of a
// static object made before the first console line (as the node's centre
// is, whose destruction has gRPC and Cyclone log), on the main thread once
// its thread-locals are gone, and from a thread's own thread-local
// destructor once the console's buffers of that thread are gone.
//
// Before that its lines fill the console (a pipe the test reads only once
// the static object's line is logged, as it then says on stdout) and part
// of the console's buffer, so that the static object's line comes out only
// when the process waits for the console after it.
#include <unistd.h>

#include <string>
#include <thread>

#include "rclcpp/logger.hpp"
#include "rclcpp/logging.hpp"

namespace {

rclcpp::Logger Logger() { return rclcpp::get_logger("exit_lines_child"); }

struct StaticObject {
  ~StaticObject() {
    RCLCPP_INFO(Logger(), "line of a static object's destructor");
    const char logged[] = "logged\n";
    (void)!::write(STDOUT_FILENO, logged, sizeof(logged) - 1);
  }
};

StaticObject& TheStaticObject() {
  static StaticObject object;
  return object;
}

struct ThreadFarewell {
  ~ThreadFarewell() { RCLCPP_INFO(Logger(), "line of a thread on its way out"); }
};

}  // namespace

int main() {
  TheStaticObject();
  std::thread([] {
    // Made before the thread's first line, so destroyed after the
    // console's buffers of this thread.
    thread_local ThreadFarewell farewell;
    (void)&farewell;
    RCLCPP_INFO(Logger(), "line of a thread");
  }).join();
  // The pipe's 64 KiB and more.
  const std::string filler(100, 'f');
  for (int i = 0; i < 580; ++i) {
    RCLCPP_INFO(Logger(), "line %d %s", i, filler.c_str());
  }
  return 0;
}
