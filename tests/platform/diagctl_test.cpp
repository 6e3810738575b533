// diagctl: its command line, and the tool as a second process talking to
// this one over loopback DDS.
#include <dds/dds.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "diagctl_options.hpp"
#include "full_fifo.h"
#include "json_format.hpp"
#include "pipe_write_wait.h"
#include "quelvar_protocol/msg/diagnostic_event.hpp"
#include "quelvar_protocol/msg/exception_handle.hpp"
#include "quelvar_protocol/srv/diagnostic_srv.hpp"
#include "rclcpp/rclcpp.hpp"
#include "robot/diag_srv.pb.h"
#include "ros_test_support.hpp"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using platform_test::RosTest;
using platform_test::Spinner;
using test_support::ChildProcess;
using test_support::WaitFor;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(DiagctlOptions, ParsesEachCommand) {
  auto o = diagctl::parse_options({"pub-event", "--topic", "arm_event", "--id", "-3", "--status",
                                   "1", "--msg", "m", "--stamp", "12.5"});
  EXPECT_EQ(o.command, diagctl::Command::PubEvent);
  EXPECT_EQ(o.topic, "arm_event");
  EXPECT_EQ(o.id, -3);
  EXPECT_EQ(o.msg, "m");
  EXPECT_EQ(*o.stamp_sec, 12);
  EXPECT_EQ(o.stamp_nanosec, 500000000u);

  o = diagctl::parse_options(
      {"pub-fsm", "--status", "2", "--sub-status", "2", "--stamp", "1.000000007"});
  EXPECT_EQ(o.topic, "fsm_status");
  EXPECT_EQ(o.sub_status, 2);
  EXPECT_EQ(o.stamp_nanosec, 7u);

  o = diagctl::parse_options({"echo", "/current_failure", "--count", "3"});
  EXPECT_EQ(o.type, diagctl::TopicType::CurrentFailure);
  EXPECT_EQ(o.count, 3);
  EXPECT_EQ(diagctl::parse_options({"echo", "chassis_event"}).type, diagctl::TopicType::Event);
  EXPECT_EQ(diagctl::parse_options({"echo", "x", "--type", "fsm"}).type, diagctl::TopicType::Fsm);
  EXPECT_EQ(diagctl::parse_options({"call"}).timeout, 5.0);
  EXPECT_EQ(diagctl::parse_options({"call"}).service, "diagnostic_srv");
  EXPECT_EQ(diagctl::parse_options({"call", "/robot1/diagnostic_srv", "--timeout", "1"}).service,
            "/robot1/diagnostic_srv");

  // Decimal only, the last of a repeated option wins, and a value may look
  // like an option.
  o = diagctl::parse_options({"pub-event", "--topic", "t", "--id", "5", "--id", "010", "--status",
                              "0", "--msg", "--", "--wait", "1"});
  EXPECT_EQ(o.id, 10);
  EXPECT_EQ(o.msg, "--");
  for (const char* help : {"help", "--help", "-h"}) {
    EXPECT_EQ(diagctl::parse_options({help, "--bogus"}).command, diagctl::Command::Help) << help;
  }
  EXPECT_EQ(diagctl::parse_options({"pub-event", "--help"}).command, diagctl::Command::Help);
}

TEST(DiagctlOptions, RefusesBadArgumentsWithAReason) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {{}, "a command is required"},
      {{"publish"}, "publish"},
      {{"pub-event", "--id", "1", "--status", "1"}, "--topic is required"},
      {{"pub-event", "--topic", "t", "--status", "1"}, "--id is required"},
      {{"pub-event", "--topic", "t", "--id", "1"}, "--status is required"},
      {{"pub-event", "--topic", "t", "--id", "x1", "--status", "1"},
       "--id: 'x1' is not an integer"},
      {{"pub-event", "--topic", "t", "--id", "2147483648", "--status", "1"}, "--id: '2147483648'"},
      {{"pub-event", "--topic", "t", "--id", "1", "--status", "1", "--stamp", "-1"},
       "--stamp: '-1'"},
      {{"pub-event", "--topic", "t", "--id", "1", "--status", "1", "--stamp", "1.0000000001"},
       "--stamp"},
      {{"pub-event", "--topic"}, "--topic"},
      {{"pub-fsm", "--status", "1"}, "--sub-status is required"},
      {{"echo"}, "TOPIC"},
      {{"echo", "a", "b"}, "b"},
      {{"echo", "t", "--count", "0"}, "--count: '0'"},
      {{"echo", "t", "--type", "odd"}, "--type: odd"},
      {{"call", "--timeout", "-2"}, "--timeout: '-2'"},
      {{"call", "--timeout", "inf"}, "--timeout: 'inf'"},
      {{"call", "--count", "2"}, "--count"},
      {{"call", "--bogus"}, "--bogus"},
      {{"call", "srv", "extra"}, "extra"},
      {{"pub-event", "--topic", "t", "--id", "0x10", "--status", "1"},
       "--id: '0x10' is not an integer"},
  };
  for (const auto& c : cases) {
    try {
      diagctl::parse_options(c.args);
      ADD_FAILURE() << "accepted: " << ::testing::PrintToString(c.args);
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
      EXPECT_THAT(e.what(), Not(HasSubstr("\n")));
    }
  }
}

// The type of an echoed topic follows the last token of its name, so a
// node started in a namespace is echoed with the same type; --type wins.
TEST(DiagctlOptions, EchoTypeFollowsTheLastNameToken) {
  const std::pair<const char*, diagctl::TopicType> cases[] = {
      {"/ns/current_failure", diagctl::TopicType::CurrentFailure},
      {"ns/exception_handle", diagctl::TopicType::ExceptionHandle},
      {"/a/b/fsm_status", diagctl::TopicType::Fsm},
      {"chassis_driver_diag_topic", diagctl::TopicType::Event},
      {"/fsm_status/arm_event", diagctl::TopicType::Event},
  };
  for (const auto& [topic, type] : cases) {
    EXPECT_EQ(diagctl::parse_options({"echo", topic}).type, type) << topic;
  }
  EXPECT_EQ(diagctl::parse_options({"echo", "/ns/current_failure", "--type", "event"}).type,
            diagctl::TopicType::Event);
}

TEST(DiagctlJson, EscapesTextAndPrintsBinaryAsHex) {
  quelvar_protocol::msg::DiagnosticEvent m;
  m.header.stamp.sec = 5;
  m.msg = std::string("q\"\\\n\x01", 5);
  EXPECT_EQ(diagctl::to_json("/t", m),
            "{\"topic\":\"/"
            "t\",\"stamp\":{\"sec\":5,\"nanosec\":0},\"frame_id\":\"\",\"event_id\":0,\"status\":0,"
            "\"msg\":\"q\\\"\\\\\\n\\u0001\"}");
  EXPECT_EQ(diagctl::call_result_json(0, std::string("\x0a\x00", 2), std::vector<int32_t>{1}),
            "{\"status\":0,\"data_hex\":\"0a00\",\"root_ids\":[1]}");
  EXPECT_EQ(diagctl::call_result_json(0, "", std::nullopt),
            "{\"status\":0,\"data_hex\":\"\",\"root_ids\":null}");
  // A byte that is not UTF-8 becomes U+FFFD, so the line stays valid JSON.
  m.msg = "\xff\xc3\xa9";
  EXPECT_THAT(diagctl::to_json("/t", m), HasSubstr("\"msg\":\"\xef\xbf\xbd\xc3\xa9\"}"));
}

// A terminal acts on C1 controls, and readers cut lines at U+0085, U+2028
// and U+2029: all of them leave as \uXXXX, their neighbours as they are.
TEST(DiagctlJson, WritesC1ControlsAndUnicodeLineBreaksAsEscapes) {
  struct Case {
    const char* text;
    const char* json;
  };
  const Case cases[] = {
      {"\u0080|\u009F", "\\u0080|\\u009f"},
      {"csi \u009B2J osc \u009D0;t\u009C ind \u0084 ri \u008D",
       "csi \\u009b2J osc \\u009d0;t\\u009c ind \\u0084 ri \\u008d"},
      {"a\u0085b\u2028c\u2029d", "a\\u0085b\\u2028c\\u2029d"},
      {"~\u00A0\u00C2\u2027\u202A\u20AC", "~\u00A0\u00C2\u2027\u202A\u20AC"},
  };
  for (const Case& c : cases) {
    quelvar_protocol::msg::DiagnosticEvent m;
    m.msg = c.text;
    EXPECT_THAT(diagctl::to_json("/t", m), HasSubstr(std::string("\"msg\":\"") + c.json + "\"}"))
        << c.json;
  }
}

// Cyclone names a missing interface while diagctl makes its domain: on a
// console nobody reads diagctl still ends at once, and on one that is read
// the name is escaped in Cyclone's one line.
TEST(DiagctlConsole, CycloneLinesAtStartHoldNothingUpAndAreEscaped) {
  const std::map<std::string, std::string> env = {
      {"CYCLONEDDS_URI",
       "<CycloneDDS><Domain><General><Interfaces><NetworkInterface name=\"nosuch\n[ERROR] "
       "forged\u009B\"/></Interfaces></General></Domain></CycloneDDS>"}};
  {
    test_support::TempDir dir("diagctl_test_");
    const test_support::FullFifo fifo(dir);
    ChildProcess::Options options;
    options.program = DIAGCTL_PATH;
    options.args = {"call", "--timeout", "1"};
    options.env = env;
    options.err = test_support::Output::ToFile(fifo.path());
    const auto started = std::chrono::steady_clock::now();
    ChildProcess run(options);
    EXPECT_EQ(run.Stop(0, 10000ms), 1);
    // The refusal's 750 ms and the exit flush's 250 ms at most, and the start.
#ifdef DC_SANITIZED
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
#else
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
#endif
  }
  ChildProcess run(DIAGCTL_PATH, {"call", "--timeout", "1"}, env);
  EXPECT_EQ(run.Stop(0, 10000ms), 1);
  EXPECT_THAT(run.Stderr(), HasSubstr("] [cyclonedds]: nosuch\\n[ERROR] forged\\xC2\\x9B: does not "
                                      "match an available interface.\n"));
  EXPECT_THAT(run.Stderr(), Not(HasSubstr("\n[ERROR] forged")));
}

// diagctl runs in this process's environment (its domain), both streams
// captured; 15 s is its default time to end.
constexpr auto kDiagctlEnd = 15000ms;

// The usage after a refusal takes the console's way too: whole, after the
// refusal, on a stderr that is read; on one that takes nothing the tool
// still ends with the usage status (within the refusal's 750 ms and the
// exit flush's 250 ms; the deadline is for a busy machine).
TEST(DiagctlConsole, TheUsageAfterARefusalHoldsNothingUp) {
  const std::vector<std::string> bad = {"pub-event", "--topic",  "t", "--id",
                                        "one",       "--status", "1"};
  {
    test_support::TempDir dir("diagctl_test_");
    const test_support::FullFifo fifo(dir);
    ChildProcess::Options options;
    options.program = DIAGCTL_PATH;
    options.args = bad;
    options.err = test_support::Output::ToFile(fifo.path());
    ChildProcess run(options);
    EXPECT_EQ(run.Stop(0, kDiagctlEnd), 2) << "a stderr that takes nothing held it";
  }
  ChildProcess run(DIAGCTL_PATH, bad);
  EXPECT_EQ(run.Stop(0, kDiagctlEnd), 2);
  EXPECT_THAT(run.Stderr(),
              EndsWith("diagctl: --id: 'one' is not an integer from -2147483648 to 2147483647\n" +
                       std::string(diagctl::usage())));
}

// Traces the main thread of a child (not the threads it starts) from its
// next system call on, to hold it at a chosen point of its start. The
// child's exit is left for ChildProcess to reap.
class MainThreadTrace {
 public:
  explicit MainThreadTrace(pid_t pid) : pid_(pid) {
    attached_ = ::ptrace(PTRACE_SEIZE, pid, nullptr, Word(PTRACE_O_TRACESYSGOOD)) == 0;
  }
  ~MainThreadTrace() { Release(); }
  MainThreadTrace(const MainThreadTrace&) = delete;
  MainThreadTrace& operator=(const MainThreadTrace&) = delete;

  bool attached() const { return attached_; }

  // Stops the thread where it is (a system call it waits in goes on once
  // it runs again); false when it ends, or the deadline passes, first.
  bool Interrupt(std::chrono::milliseconds timeout) {
    return attached_ && ::ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr) == 0 &&
           NextStop(std::chrono::steady_clock::now() + timeout);
  }

  // From a stop, runs the thread until the end of its first system call
  // that `matches` (given the call's number and arguments), and holds it
  // there; false when it ends, or the deadline passes, first. Signals the
  // thread stops for are delivered as it goes on.
  bool HoldAfter(const std::function<bool(uint64_t nr, const uint64_t* args)>& matches,
                 std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool matched = false;
    int deliver = 0;
    for (;;) {
      if (::ptrace(PTRACE_SYSCALL, pid_, nullptr, Word(deliver)) != 0) return false;
      const std::optional<int> stop = NextStop(deadline);
      if (!stop) return false;
      deliver = 0;
      const int sig = WSTOPSIG(*stop);
      if (sig == (SIGTRAP | 0x80)) {
        __ptrace_syscall_info info{};
        ::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, Word(sizeof info), &info);
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
          matched = matches(info.entry.nr, info.entry.args);
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && matched) {
          return true;
        }
      } else if ((*stop >> 16) == 0) {
        deliver = sig;
      }  // else an event stop
    }
  }

  // The word of the thread's memory at `address`, if it can be read.
  std::optional<long> Peek(uint64_t address) const {
    errno = 0;
    const long word = ::ptrace(PTRACE_PEEKDATA, pid_, Word(address), nullptr);
    if (errno != 0) return std::nullopt;
    return word;
  }

  // Lets the thread go on untraced.
  void Release() {
    if (!attached_) return;
    attached_ = false;
    if (::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr) == 0) return;
    // It runs: stop it first, unless it has ended.
    if (::ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr) == 0 &&
        NextStop(std::chrono::steady_clock::now() + 10s)) {
      ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
    }
  }

 private:
  // ptrace takes its numbers as pointers.
  static void* Word(uint64_t value) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(value));
  }

  // The wait status of the thread's next stop; nothing once it has ended
  // (not reaped) or at the deadline.
  std::optional<int> NextStop(std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT) !=
          0) {
        return std::nullopt;
      }
      if (info.si_pid == pid_) {
        if (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED ||
            info.si_code == CLD_DUMPED) {
          return std::nullopt;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG | WUNTRACED) == pid_ && WIFSTOPPED(status)) {
          return status;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(50us);
    }
  }

  pid_t pid_;
  bool attached_ = false;
};

// A stop signal between rclcpp::init and the node (the signal handled, the
// context shut down, while diagctl's main thread is held from the moment
// init installed its SIGINT handler) ends diagctl as any other stop does.
// Its params file, a FIFO, holds it in rclcpp::init until it is traced.
TEST(DiagctlStop, BeforeTheNodeExistsEndsAsAnyOtherStop) {
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* line;  // diagctl's one line, if any
  };
  const Row rows[] = {
      {{"call", "--timeout", "30"}, 1, "diagctl: interrupted"},
      {{"pub-event", "--topic", "t", "--id", "1", "--status", "1", "--wait", "30"},
       1,
       "diagctl: interrupted"},
      {{"echo", "exception_handle"}, 0, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0]);
    test_support::TempDir dir("diagctl_test_");
    const std::string params = dir.File("params.fifo");
    ASSERT_EQ(::mkfifo(params.c_str(), 0600), 0);
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--ros-args", "--params-file", params});
    ChildProcess tool(DIAGCTL_PATH, args, {{"ROS_DOMAIN_ID", "74"}, {"ROS_LOCALHOST_ONLY", "1"}});
    MainThreadTrace trace(tool.pid());
    ASSERT_TRUE(trace.attached()) << std::strerror(errno);
    // Opens once diagctl waits in its open, in rclcpp::init; it then waits
    // for the text, stopped.
    int feed = -1;
    ASSERT_TRUE(WaitFor(
        [&] { return (feed = ::open(params.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
        60000ms))
        << "never opened its params file: " << tool.Stderr();
    const bool stopped = trace.Interrupt(60000ms);
    const std::string yaml = "/**:\n  ros__parameters:\n    unused: 1\n";
    EXPECT_EQ(::write(feed, yaml.data(), yaml.size()), static_cast<ssize_t>(yaml.size()));
    ::close(feed);
    ASSERT_TRUE(stopped);
    // Held where rclcpp::init has just installed its SIGINT handler.
    ASSERT_TRUE(trace.HoldAfter(
        [&](uint64_t nr, const uint64_t* args) {
          if (nr != SYS_rt_sigaction || args[0] != SIGINT || args[1] == 0) return false;
          // The handler is the kernel sigaction's first word.
          const std::optional<long> handler = trace.Peek(args[1]);
          return handler && *handler != reinterpret_cast<long>(SIG_DFL) &&
                 *handler != reinterpret_cast<long>(SIG_IGN);
        },
        60000ms))
        << "never installed its SIGINT handler: " << tool.Stderr();
    // The signal goes to the held thread, which handles it (under
    // ThreadSanitizer maybe a little later) and is held again once the
    // handler has written the signal's byte for the layer's signal thread.
    ASSERT_EQ(::syscall(SYS_tgkill, tool.pid(), tool.pid(), SIGINT), 0);
    ASSERT_TRUE(trace.HoldAfter(
        [&](uint64_t nr, const uint64_t* args) {
          if (nr != SYS_write || args[2] != 1) return false;
          const std::optional<long> byte = trace.Peek(args[1]);
          return byte && (*byte & 0xff) == SIGINT;
        },
        60000ms))
        << "never handled SIGINT: " << tool.Stderr();
    // The signal thread logs the signal, shuts the context down and then
    // reads its pipe again.
    EXPECT_TRUE(tool.WaitForStderr("signal_handler(signum=2)", 60000ms)) << tool.Stderr();
    EXPECT_TRUE(WaitFor([&] { return test_support::SleepsIn(tool.pid(), "pipe_read"); }, 60000ms));
    trace.Release();
    EXPECT_EQ(tool.Stop(0, kDiagctlEnd), row.status) << tool.Stderr();
    const std::string err = tool.Stderr();
    const size_t at = err.find("diagctl: ");
    if (row.line == nullptr) {
      EXPECT_THAT(err, Not(HasSubstr("diagctl: ")));
    } else {
      ASSERT_NE(at, std::string::npos) << err;
      EXPECT_EQ(err.substr(at), std::string(row.line) + "\n");
    }
  }
}

class DiagctlProcessTest : public RosTest {
 protected:
  void start(int domain) {
    init_on_domain(domain);
    node_ = std::make_shared<rclcpp::Node>("diagnostic_center");
    executor_ =
        std::make_unique<rclcpp::executors::MultiThreadedExecutor>(rclcpp::ExecutorOptions(), 4);
    executor_->add_node(node_);
  }
  void TearDown() override {
    spinner_.reset();
    executor_.reset();
    node_.reset();
    if (raw_ > 0) dds_delete(raw_);
    RosTest::TearDown();
  }
  // A participant of plain Cyclone code; it shares the loopback domain the
  // node of this process created.
  dds_entity_t raw() {
    if (raw_ <= 0)
      raw_ = dds_create_participant(static_cast<dds_domainid_t>(domain_), nullptr, nullptr);
    return raw_;
  }
  void start_on(int domain) {
    domain_ = domain;
    start(domain);
  }
  int domain_ = 0;
  dds_entity_t raw_ = 0;
  rclcpp::Node::SharedPtr node_;
  std::unique_ptr<rclcpp::executors::MultiThreadedExecutor> executor_;
  std::unique_ptr<Spinner> spinner_;
};

TEST_F(DiagctlProcessTest, CallPrintsTheDecodedRootIdsOfTheService) {
  start(35);
  diag_srv::DiagSrvResp answer;
  // Id 0 puts a NUL byte inside the answer's data.
  for (int id : {3, 0, -1, 70000}) answer.add_root_cause_list(id);
  ASSERT_NE(answer.SerializeAsString().find('\0'), std::string::npos);
  auto service = node_->create_service<quelvar_protocol::srv::DiagnosticSrv>(
      "diagnostic_srv", [&](std::shared_ptr<quelvar_protocol::srv::DiagnosticSrv::Request>,
                            std::shared_ptr<quelvar_protocol::srv::DiagnosticSrv::Response> res) {
        res->status = 0;
        res->data = answer.SerializeAsString();
      });
  spinner_ = std::make_unique<Spinner>(*executor_);
  ChildProcess call(DIAGCTL_PATH, {"call", "--timeout", "10"});
  ASSERT_EQ(call.Stop(0, kDiagctlEnd), 0) << call.Stderr();
  EXPECT_EQ(call.Stdout(), diagctl::call_result_json(0, answer.SerializeAsString(),
                                                     std::vector<int32_t>{3, 0, -1, 70000}) +
                               "\n");
}

// A node started in a namespace is called by its service's name, as
// `ros2 service call` does, or from the same namespace.
TEST_F(DiagctlProcessTest, CallReachesANamespacedServiceByNameOrFromItsNamespace) {
  start(57);
  auto robot1 = std::make_shared<rclcpp::Node>("diagnostic_center", "/robot1");
  auto service = robot1->create_service<quelvar_protocol::srv::DiagnosticSrv>(
      "diagnostic_srv", [](std::shared_ptr<quelvar_protocol::srv::DiagnosticSrv::Request>,
                           std::shared_ptr<quelvar_protocol::srv::DiagnosticSrv::Response> res) {
        diag_srv::DiagSrvResp answer;
        answer.add_root_cause_list(7);
        res->data = answer.SerializeAsString();
      });
  executor_->add_node(robot1);
  spinner_ = std::make_unique<Spinner>(*executor_);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"call", "/robot1/diagnostic_srv", "--timeout", "10"},
        std::vector<std::string>{"call", "--timeout", "10", "--ros-args", "-r", "__ns:=/robot1"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ChildProcess call(DIAGCTL_PATH, args);
    ASSERT_EQ(call.Stop(0, kDiagctlEnd), 0) << call.Stderr();
    EXPECT_THAT(call.Stdout(), HasSubstr("\"root_ids\":[7]"));
  }
}

TEST_F(DiagctlProcessTest, CallWithoutServiceTimesOut) {
  start(36);
  ChildProcess call(DIAGCTL_PATH, {"call", "--timeout", "0.5"});
  EXPECT_EQ(call.Stop(0, kDiagctlEnd), 1);
  EXPECT_THAT(call.Stderr(), HasSubstr("diagctl: /diagnostic_srv not available within 0.5 s"));
}

TEST_F(DiagctlProcessTest, PubEventReachesASubscriptionOfThisProcess) {
  start(37);
  std::mutex mutex;
  std::vector<quelvar_protocol::msg::DiagnosticEvent> got;
  auto sub = node_->create_subscription<quelvar_protocol::msg::DiagnosticEvent>(
      "arm_event", 100, [&](quelvar_protocol::msg::DiagnosticEvent::SharedPtr m) {
        std::lock_guard<std::mutex> lock(mutex);
        got.push_back(*m);
      });
  spinner_ = std::make_unique<Spinner>(*executor_);
  ChildProcess pub(DIAGCTL_PATH, {"pub-event", "--topic", "arm_event", "--id", "1042", "--status",
                                  "1", "--msg", "over temp", "--stamp", "1700000000.25"});
  ASSERT_EQ(pub.Stop(0, kDiagctlEnd), 0) << pub.Stderr();
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return got.size() == 1;
      },
      5s));
  EXPECT_EQ(got[0].event_id, 1042);
  EXPECT_EQ(got[0].status, 1);
  EXPECT_EQ(got[0].msg, "over temp");
  EXPECT_EQ(got[0].header.stamp.sec, 1700000000);
  EXPECT_EQ(got[0].header.stamp.nanosec, 250000000u);
}

TEST_F(DiagctlProcessTest, EchoPrintsPublishedMessagesAndStopsOnSignal) {
  start(38);
  auto pub =
      node_->create_publisher<quelvar_protocol::msg::ExceptionHandle>("exception_handle", 10);
  ChildProcess counted(DIAGCTL_PATH,
                       {"echo", "exception_handle", "--count", "2", "--timeout", "15"});
  ChildProcess endless(DIAGCTL_PATH, {"echo", "exception_handle"});
  ASSERT_TRUE(WaitFor([&] { return pub->get_subscription_count() == 2; }, 10000ms));
  for (int id : {11, 12}) {
    quelvar_protocol::msg::ExceptionHandle m;
    m.event_id = id;
    pub->publish(m);
  }
  ASSERT_EQ(counted.Stop(0, kDiagctlEnd), 0) << counted.Stderr();
  EXPECT_EQ(
      counted.Stdout(),
      "{\"topic\":\"/"
      "exception_handle\",\"stamp\":{\"sec\":0,\"nanosec\":0},\"frame_id\":\"\",\"event_id\":11}\n"
      "{\"topic\":\"/"
      "exception_handle\",\"stamp\":{\"sec\":0,\"nanosec\":0},\"frame_id\":\"\",\"event_id\":12}"
      "\n");
  ASSERT_TRUE(WaitFor([&] { return endless.Stdout().size() == counted.Stdout().size(); }, 5s));
  endless.Signal(SIGINT);
  EXPECT_EQ(endless.Stop(0, 5000ms), 0) << "echo did not stop cleanly on SIGINT";
  EXPECT_THAT(endless.Stderr(), HasSubstr("signal_handler(signum=2)"));
}

// A stdout that takes nothing (a pager stopped, a pipe nobody reads) keeps
// neither call nor echo from ending on SIGINT: each is sent once the tool
// waits in its write, and the tool ends with the status a signal gives it.
TEST_F(DiagctlProcessTest, SigintEndsCallAndEchoWhileStdoutTakesNothing) {
  start(40);
  auto service = node_->create_service<quelvar_protocol::srv::DiagnosticSrv>(
      "diagnostic_srv", [](std::shared_ptr<quelvar_protocol::srv::DiagnosticSrv::Request>,
                           std::shared_ptr<quelvar_protocol::srv::DiagnosticSrv::Response> res) {
        diag_srv::DiagSrvResp answer;
        answer.add_root_cause_list(7);
        res->data = answer.SerializeAsString();
      });
  auto pub =
      node_->create_publisher<quelvar_protocol::msg::ExceptionHandle>("exception_handle", 10);
  spinner_ = std::make_unique<Spinner>(*executor_);
  struct Row {
    std::vector<std::string> args;
    int status;        // what a signal stop returns
    const char* line;  // and says
  };
  const Row rows[] = {
      {{"call", "--timeout", "10"}, 1, "diagctl: interrupted"},
      {{"echo", "exception_handle"}, 0, "signal_handler(signum=2)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0]);
    test_support::TempDir dir("diagctl_test_");
    const test_support::FullFifo stdout_fifo(dir);
    ChildProcess::Options options;
    options.program = DIAGCTL_PATH;
    options.args = row.args;
    options.out = test_support::Output::ToFile(stdout_fifo.path());
    ChildProcess tool(options);
    if (row.args[0] == "echo") {
      ASSERT_TRUE(WaitFor([&] { return pub->get_subscription_count() == 1; }, 10000ms));
      quelvar_protocol::msg::ExceptionHandle m;
      m.event_id = 11;
      pub->publish(m);
    }
    ASSERT_TRUE(WaitFor([&] { return test_support::WaitsInPipeWrite(tool.pid()); }, 15000ms))
        << "never wrote: " << tool.Stderr();
    // Within a second; the margin is for a loaded machine (a tool that
    // waits for its stdout never ends).
    EXPECT_EQ(tool.Stop(SIGINT, 5000ms), row.status) << tool.Stderr();
    EXPECT_THAT(tool.Stderr(), HasSubstr(row.line));
  }
}

// Writes made in a callback wait in the writer's packet until the callback
// returns, on every writer: the node's first one as well (a writer made
// before batching was switched on for its domain sent each write at once).
// Cyclone may send the first write after a quiet spell at once, with a
// heartbeat; the ones after it wait.
TEST_F(DiagctlProcessTest, WritesInACallbackLeaveWhenItReturnsEvenOnTheFirstWriter) {
  start(46);
  auto pub =
      node_->create_publisher<quelvar_protocol::msg::ExceptionHandle>("exception_handle", 10);
  ChildProcess echo(DIAGCTL_PATH, {"echo", "exception_handle"});
  ASSERT_TRUE(WaitFor([&] { return pub->get_subscription_count() == 1; }, 10000ms));
  std::atomic<bool> done{false};
  std::atomic<bool> returned{false};
  std::string seen_while_held;
  bool held_briefly = false;
  rclcpp::TimerBase::SharedPtr timer;
  timer = node_->create_wall_timer(1ms, [&] {
    if (done.exchange(true)) return;
    timer->cancel();
    const auto start = std::chrono::steady_clock::now();
    for (int id = 31; id <= 35; ++id) {
      quelvar_protocol::msg::ExceptionHandle m;
      m.event_id = id;
      pub->publish(m);
    }
    // Long enough for samples sent at once to be printed by the echo, too
    // short for the writer's next heartbeat (100 ms) to bring them.
    std::this_thread::sleep_for(30ms);
    seen_while_held = echo.Stdout();
    held_briefly = std::chrono::steady_clock::now() - start < 80ms;
    returned = true;
  });
  spinner_ = std::make_unique<Spinner>(*executor_);
  ASSERT_TRUE(WaitFor([&] { return returned.load(); }, 10000ms));
  ASSERT_TRUE(
      WaitFor([&] { return echo.Stdout().find("\"event_id\":35") != std::string::npos; }, 10000ms))
      << "the writes never left: " << echo.Stderr();
  // A machine so loaded that the hold outlasted a heartbeat proves nothing.
  if (held_briefly) {
    EXPECT_THAT(seen_while_held, Not(HasSubstr("\"event_id\":35")))
        << "the writes left before their callback returned";
  }
  echo.Signal(SIGINT);
  EXPECT_EQ(echo.Stop(0, 5000ms), 0);
}

TEST_F(DiagctlProcessTest, BadArgumentsExitWithUsage) {
  start(39);
  ChildProcess bad(DIAGCTL_PATH, {"pub-event", "--topic", "t", "--id", "one", "--status", "1"});
  EXPECT_EQ(bad.Stop(0, kDiagctlEnd), 2);
  EXPECT_THAT(bad.Stderr(), HasSubstr("diagctl: --id: 'one' is not an integer"));
  EXPECT_THAT(bad.Stderr(), HasSubstr("usage: diagctl"));
  ChildProcess ros(DIAGCTL_PATH, {"call", "--ros-args", "--bogus"});
  EXPECT_EQ(ros.Stop(0, kDiagctlEnd), 2);
  EXPECT_THAT(ros.Stderr(), HasSubstr("unknown ROS arguments"));
}

// Names past rmw's limits end diagctl with status 1, and every refusal is
// one line: a long name is shown by its start, and what the command line
// holds is escaped as in record lines.
TEST_F(DiagctlProcessTest, RefusalsAreOneLineWhateverTheArguments) {
  start(31);
  const std::string shown_ns = "/" + std::string(63, 'n') + "... (65500 characters)";
  struct Row {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string line;  // the one line of diagctl's own
  };
  const std::vector<Row> rows = {
      {"namespace of 65,500",
       {"call", "--ros-args", "-r", "__ns:=/" + std::string(65499, 'n')},
       1,
       "diagctl: invalid namespace '" + shown_ns + "': longer than 245 characters"},
      {"node name of 256",
       {"call", "--ros-args", "-r", "__node:=" + std::string(256, 'd')},
       1,
       "diagctl: invalid node name '" + std::string(64, 'd') +
           "... (256 characters)': longer than 255 characters"},
      {"topic of 248",
       {"pub-event", "--topic", std::string(247, 't'), "--id", "1", "--status", "1"},
       1,
       "diagctl: invalid topic name '" + std::string(247, 't') +
           "': fully qualified name longer than 247 characters"},
      {"service name with a space",
       {"call", "robot 1/diagnostic_srv"},
       1,
       "diagctl: invalid service name 'robot 1/diagnostic_srv': tokens must be alphanumeric or "
       "'_' and not start with a digit"},
      {"line break in an option",
       {"pub-event", "--topic", "t", "--id", "1\n[ERROR] forged\u009B", "--status", "1"},
       2,
       "diagctl: --id: '1\\n[ERROR] forged\\xC2\\x9B' is not an integer from -2147483648 to "
       "2147483647"},
      {"line break in a ROS argument",
       {"call", "--ros-args", "-r", "__ns:=/a\nb"},
       2,
       "diagctl: invalid ROS argument '-r __ns:=/a\\nb': invalid namespace '/a\\nb'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ChildProcess run(DIAGCTL_PATH, row.args);
    EXPECT_EQ(run.Stop(0, kDiagctlEnd), row.status) << run.Stderr();
    // After the layer's log lines; followed by the usage text, if anything.
    const std::string err = run.Stderr();
    const size_t at = err.find("diagctl: ");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_TRUE(at == 0 || err[at - 1] == '\n') << err;
    const size_t end = err.find('\n', at);
    EXPECT_EQ(err.substr(at, end - at), row.line);
    const std::string rest = err.substr(end + 1);
    EXPECT_TRUE(rest.empty() || rest.rfind("usage: diagctl", 0) == 0) << err;
  }
}

// The user data of what discovery has seen so far, keyed by the builtin
// topic's view of the entity.
std::string user_data_of(const dds_qos_t* qos) {
  void* ud = nullptr;
  size_t size = 0;
  std::string out;
  if (dds_qget_userdata(qos, &ud, &size) && ud != nullptr)
    out.assign(static_cast<const char*>(ud), size);
  dds_free(ud);
  return out;
}

struct SeenEndpoint {
  std::string user_data;
  dds_guid_t participant;
};

// The first endpoint on topic that the builtin reader has seen.
bool find_endpoint(dds_entity_t builtin_reader, const std::string& topic, SeenEndpoint& out) {
  void* samples[16] = {nullptr};
  dds_sample_info_t info[16];
  const int n = dds_read(builtin_reader, samples, info, 16, 16);
  bool found = false;
  for (int i = 0; i < n && !found; ++i) {
    auto* ep = static_cast<dds_builtintopic_endpoint_t*>(samples[i]);
    if (info[i].valid_data && ep->topic_name != nullptr && topic == ep->topic_name) {
      out.user_data = user_data_of(ep->qos);
      out.participant = ep->participant_key;
      found = true;
    }
  }
  if (n > 0) dds_return_loan(builtin_reader, samples, n);
  return found;
}

// What a ROS 2 Humble graph sees of a diagctl client: the participant
// carries the enclave given on the command line, and the request writer and
// reply reader carry the same "clientid=" made from the participant's GUID
// prefix and a counter (the text rmw_cyclonedds writes).
TEST_F(DiagctlProcessTest, ParticipantAndClientAnnounceThemselvesAsRos2Does) {
  start_on(28);
  // No service: the call keeps waiting while discovery is inspected.
  ChildProcess call(DIAGCTL_PATH,
                    {"call", "--timeout", "30", "--ros-args", "--enclave", "/robot/diag"});
  dds_entity_t participants =
      dds_create_reader(raw(), DDS_BUILTIN_TOPIC_DCPSPARTICIPANT, nullptr, nullptr);
  dds_entity_t publications =
      dds_create_reader(raw(), DDS_BUILTIN_TOPIC_DCPSPUBLICATION, nullptr, nullptr);
  dds_entity_t subscriptions =
      dds_create_reader(raw(), DDS_BUILTIN_TOPIC_DCPSSUBSCRIPTION, nullptr, nullptr);
  SeenEndpoint request_writer, reply_reader;
  ASSERT_TRUE(WaitFor(
      [&] {
        return find_endpoint(publications, "rq/diagnostic_srvRequest", request_writer) &&
               find_endpoint(subscriptions, "rr/diagnostic_srvReply", reply_reader);
      },
      10000ms))
      << call.Stderr();

  std::string expected = "clientid=";
  for (int i = 0; i < 12; ++i) {
    char part[8];
    std::snprintf(part, sizeof part, i == 0 ? "%2x" : ".%x",
                  static_cast<unsigned>(request_writer.participant.v[i]));
    expected += part;
  }
  expected += ".0.0.0.1;";  // the process's first client
  EXPECT_EQ(request_writer.user_data, expected);
  EXPECT_EQ(reply_reader.user_data, expected);

  std::vector<std::string> enclaves;
  ASSERT_TRUE(WaitFor(
      [&] {
        void* samples[16] = {nullptr};
        dds_sample_info_t info[16];
        const int n = dds_read(participants, samples, info, 16, 16);
        bool found = false;
        enclaves.clear();
        for (int i = 0; i < n; ++i) {
          auto* p = static_cast<dds_builtintopic_participant_t*>(samples[i]);
          if (!info[i].valid_data) continue;
          enclaves.push_back(user_data_of(p->qos));
          found =
              found || std::memcmp(p->key.v, request_writer.participant.v, sizeof p->key.v) == 0;
        }
        if (n > 0) dds_return_loan(participants, samples, n);
        return found;
      },
      5s));
  EXPECT_THAT(enclaves, ::testing::Contains("enclave=/robot/diag;"));
  EXPECT_THAT(enclaves, ::testing::Contains("enclave=/;"))
      << "this process, started without --enclave";
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Start-up names the discovery scope and the variable that changes it, and
// CYCLONEDDS_URI applies in every scope: in loopback mode on top of the
// loopback settings (its tracing section writes the file, and the trace
// shows the loopback settings still in force), also when it selects the
// interface itself, inline or in a file.
TEST_F(DiagctlProcessTest, LogsTheDiscoveryScopeAndAppliesCycloneddsUriInBoth) {
  start_on(27);
  auto service = node_->create_service<quelvar_protocol::srv::DiagnosticSrv>(
      "diagnostic_srv",
      [](std::shared_ptr<quelvar_protocol::srv::DiagnosticSrv::Request>,
         std::shared_ptr<quelvar_protocol::srv::DiagnosticSrv::Response> res) { res->status = 7; });
  spinner_ = std::make_unique<Spinner>(*executor_);
  const test_support::TempDir tmp("diagctl_test_");
  const std::string trace = tmp.File("trace.log");
  const std::string tracing =
      "<Tracing><Verbosity>config</Verbosity><OutputFile>" + trace + "</OutputFile></Tracing>";
  // Loopback only, with room for more processes than Cyclone's default.
  const std::string loopback =
      "<General><Interfaces><NetworkInterface "
      "address=\"127.0.0.1\"/></Interfaces><AllowMulticast>false"
      "</AllowMulticast></General><Discovery><ParticipantIndex>auto</"
      "ParticipantIndex><MaxAutoParticipantIndex>32"
      "</MaxAutoParticipantIndex><Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery>";
  const std::string config_file = tmp.File("config.xml");
  std::ofstream(config_file) << "<CycloneDDS><Domain Id=\"any\">" << loopback << tracing
                             << "</Domain></CycloneDDS>";
  struct Case {
    const char* localhost_only;
    std::string uri;
    const char* line;
  };
  const Case cases[] = {
      {"1", "<CycloneDDS><Domain Id=\"any\">" + tracing + "</Domain></CycloneDDS>",
       "[rclcpp]: DDS discovery on loopback only (domain 27); set ROS_LOCALHOST_ONLY=0 to discover "
       "over the network "
       "interfaces\n"},
      {"1", "file://" + config_file,
       "[rclcpp]: DDS discovery on the network interface CYCLONEDDS_URI selects, without multicast "
       "(domain 27); set "
       "ROS_LOCALHOST_ONLY=0 to apply CYCLONEDDS_URI alone\n"},
      {"0", "<CycloneDDS><Domain Id=\"any\">" + loopback + tracing + "</Domain></CycloneDDS>",
       "[rclcpp]: DDS discovery over the network interfaces (domain 27, CYCLONEDDS_URI applies); "
       "set "
       "ROS_LOCALHOST_ONLY=1 to keep it on loopback\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("ROS_LOCALHOST_ONLY=") + c.localhost_only +
                 " CYCLONEDDS_URI=" + c.uri);
    ::unlink(trace.c_str());
    ChildProcess call(DIAGCTL_PATH, {"call", "--timeout", "10"},
                      {{"ROS_LOCALHOST_ONLY", c.localhost_only}, {"CYCLONEDDS_URI", c.uri}});
    EXPECT_EQ(call.Stop(0, kDiagctlEnd), 0) << call.Stderr();
    EXPECT_THAT(call.Stderr(), HasSubstr(c.line));
    const std::string traced = read_file(trace);
    EXPECT_THAT(traced, HasSubstr("127.0.0.1")) << "no trace written through CYCLONEDDS_URI";
    EXPECT_THAT(traced, ::testing::ContainsRegex("MaxAutoParticipantIndex[^\n]*: 32"));
  }
}

// A publisher going away leaves its readers' instance "no writers", not
// disposed: a ROS 2 reader gets no invalid sample out of it.
TEST_F(DiagctlProcessTest, PublisherGoesAwayWithoutDisposing) {
  start_on(29);
  const auto& ts = rclcpp::get_message_type_support<quelvar_protocol::msg::DiagnosticEvent>();
  dds_entity_t topic = dds_create_topic(raw(), ts.descriptor, "rt/arm_event", nullptr, nullptr);
  ASSERT_GT(topic, 0) << dds_strretcode(topic);
  dds_qos_t* q = dds_create_qos();
  dds_qset_reliability(q, DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
  dds_qset_history(q, DDS_HISTORY_KEEP_LAST, 10);
  dds_entity_t reader = dds_create_reader(raw(), topic, q, nullptr);
  dds_delete_qos(q);
  ChildProcess pub(DIAGCTL_PATH,
                   {"pub-event", "--topic", "arm_event", "--id", "5", "--status", "1"});
  ASSERT_EQ(pub.Stop(0, kDiagctlEnd), 0) << pub.Stderr();
  int valid = 0;
  dds_instance_state_t state = DDS_IST_ALIVE;
  EXPECT_TRUE(WaitFor(
      [&] {
        void* samples[8] = {nullptr};
        dds_sample_info_t info[8];
        const int n = dds_read(reader, samples, info, 8, 8);
        valid = 0;
        for (int i = 0; i < n; ++i) {
          valid += info[i].valid_data ? 1 : 0;
          state = info[i].instance_state;
        }
        if (n > 0) dds_return_loan(reader, samples, n);
        return valid == 1 && state != DDS_IST_ALIVE;
      },
      5s))
      << "the publisher's leaving was not seen";
  EXPECT_EQ(state, DDS_IST_NOT_ALIVE_NO_WRITERS);
}

}  // namespace
