// Logs inside a timer callback and then ends itself the way argv[1] names:
// "abort", "segv" (a write through a null pointer), "fpe" (an integer
// division by zero), "overflow" (endless recursion, a stack overflow) on
// the thread that called rclcpp::init, "worker-overflow" the same on a
// thread of a multi-threaded executor, or "writer" (SIGABRT sent to the
// console writer thread alone). Options after it:
//   flood          a thread logs as fast as it can, and goes on while the
//                  process crashes, so that the buffer is full of
//                  unwritten lines and the writer busy;
//   long           the flood's lines are longer than PIPE_BUF;
//   held           stderr is a file: the crash comes only once a line
//                  logged in the callback is seen held back there (the
//                  writer asleep), so that only the crash handler can
//                  write the lines logged after it;
//   closed-stderr  the process starts without a descriptor 2;
//   stamped        "crash at NS" goes to stdout just before the fault and
//                  "rescued NS" once the console's crash handler is done
//                  (from a handler of the crash signals installed before
//                  it, which the console's handler calls), both on
//                  CLOCK_MONOTONIC: the time the handler held the process.
// Just before the fault "crashing" goes to stdout. What the crash leaves
// on stderr is the test.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// Lines a test can tell apart from a line spliced into another.
constexpr int kFloodLinesBeforeTheCrash = 20000;
std::atomic<int> g_flood_lines{0};

void Flood(const rclcpp::Logger& logger, size_t payload_size) {
  const std::string payload(payload_size, 'x');
  for (int i = 0;; ++i) {
    RCLCPP_INFO(logger, "flood line %d %s", i, payload.c_str());
    g_flood_lines.store(i + 1);
  }
}

std::set<pid_t> Threads() {
  std::set<pid_t> tids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return tids;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') tids.insert(static_cast<pid_t>(std::atoi(entry->d_name)));
  }
  ::closedir(dir);
  return tids;
}

long long MonotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// "<text> NS\n" to stdout in one write, from a signal handler too.
void WriteStamp(const char* text, long long ns) {
  char line[64];
  size_t n = 0;
  while (*text != '\0' && n < 40) line[n++] = *text++;
  line[n++] = ' ';
  char digits[24];
  size_t d = 0;
  do {
    digits[d++] = static_cast<char>('0' + ns % 10);
    ns /= 10;
  } while (ns > 0 && d < sizeof(digits));
  while (d > 0) line[n++] = digits[--d];
  line[n++] = '\n';
  if (::write(STDOUT_FILENO, line, n) < 0) {
    // Nothing to do about it in a handler; the test finds no stamp.
  }
}

// Called by the console's crash handler once its rescue is over; the
// signal's default action then ends the process.
void StampRescued(int signo) {
  WriteStamp("rescued", MonotonicNs());
  ::signal(signo, SIG_DFL);
  ::raise(signo);
}

off_t StderrSize() {
  struct stat st {};
  return ::fstat(STDERR_FILENO, &st) == 0 ? st.st_size : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string how = argc > 1 ? argv[1] : "";
  const std::vector<std::string> options(argv + std::min(argc, 2), argv + argc);
  const auto has = [&options](const char* option) {
    return std::find(options.begin(), options.end(), option) != options.end();
  };
  const bool flood = has("flood");
  const bool held = has("held");
  if (how != "abort" && how != "segv" && how != "fpe" && how != "overflow" &&
      how != "worker-overflow" && how != "writer") {
    std::fprintf(stderr,
                 "crash_child: the first argument must be abort, segv, fpe, overflow, "
                 "worker-overflow or writer; then flood, long, held, closed-stderr or stamped\n");
    return 2;
  }
  if (has("closed-stderr")) ::close(STDERR_FILENO);
  const bool stamped = has("stamped");
  if (stamped) {
    // Before the first console line, which installs the console's handler.
    for (int signo : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(signo, StampRescued);
  }
  // No core files from the test.
  const struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  // The first console line starts the writer thread, and nothing else.
  const std::set<pid_t> before = Threads();
  RCLCPP_INFO(rclcpp::get_logger("crash_child"), "started");
  pid_t writer = 0;
  for (pid_t tid : Threads()) {
    if (before.count(tid) == 0) writer = tid;
  }
  const char* ros_argv[] = {argv[0]};
  rclcpp::init(1, ros_argv);
  auto node = std::make_shared<rclcpp::Node>("crash_child");
  if (flood) {
    std::thread(Flood, node->get_logger(), has("long") ? 10000 : 100).detach();
  }
  auto timer = node->create_wall_timer(std::chrono::milliseconds(1), [&] {
    if (flood && g_flood_lines.load() < kFloodLinesBeforeTheCrash) {
      return;
    }
    if (held) {
      // An awake writer would have written it by then; try again.
      const off_t size = StderrSize();
      RCLCPP_INFO(node->get_logger(), "probe line");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (StderrSize() != size) return;
    }
    RCLCPP_INFO(node->get_logger(), "info line before the crash");
    RCLCPP_WARN(node->get_logger(), "warn line before the crash");
    if (stamped) WriteStamp("crash at", MonotonicNs());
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
    } else if (how == "writer") {
      ::syscall(SYS_tgkill, ::getpid(), writer, SIGABRT);
      for (;;) ::pause();
    } else {
      std::printf("%d\n", Recurse(0));
    }
  });
  if (how == "worker-overflow") {
    rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 2);
    executor.add_node(node);
    executor.spin();
  } else {
    rclcpp::spin(node);
  }
  return 0;
}
