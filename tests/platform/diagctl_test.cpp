// diagctl: its command line, and the tool as a second process talking to
// this one over loopback DDS.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "diagctl_options.hpp"
#include "json_format.hpp"
#include "quelvar_protocol/msg/diagnostic_event.hpp"
#include "quelvar_protocol/msg/exception_handle.hpp"
#include "quelvar_protocol/srv/diagnostic_srv.hpp"
#include "rclcpp/rclcpp.hpp"
#include "robot/diag_srv.pb.h"
#include "ros_test_support.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using platform_test::RosTest;
using platform_test::Spinner;
using platform_test::wait_for;
using ::testing::HasSubstr;

TEST(DiagctlOptions, ParsesEachCommand) {
  auto o = diagctl::parse_options(
      {"pub-event", "--topic", "arm_event", "--id", "-3", "--status", "1", "--msg", "m", "--stamp", "12.5"});
  EXPECT_EQ(o.command, diagctl::Command::PubEvent);
  EXPECT_EQ(o.topic, "arm_event");
  EXPECT_EQ(o.id, -3);
  EXPECT_EQ(o.msg, "m");
  EXPECT_EQ(*o.stamp_sec, 12);
  EXPECT_EQ(o.stamp_nanosec, 500000000u);

  o = diagctl::parse_options({"pub-fsm", "--status", "2", "--sub-status", "2", "--stamp", "1.000000007"});
  EXPECT_EQ(o.topic, "fsm_status");
  EXPECT_EQ(o.sub_status, 2);
  EXPECT_EQ(o.stamp_nanosec, 7u);

  o = diagctl::parse_options({"echo", "/current_failure", "--count", "3"});
  EXPECT_EQ(o.type, diagctl::TopicType::CurrentFailure);
  EXPECT_EQ(o.count, 3);
  EXPECT_EQ(diagctl::parse_options({"echo", "chassis_event"}).type, diagctl::TopicType::Event);
  EXPECT_EQ(diagctl::parse_options({"echo", "x", "--type", "fsm"}).type, diagctl::TopicType::Fsm);
  EXPECT_EQ(diagctl::parse_options({"call"}).timeout, 5.0);

  // Decimal only, the last of a repeated option wins, and a value may look
  // like an option.
  o = diagctl::parse_options(
      {"pub-event", "--topic", "t", "--id", "5", "--id", "010", "--status", "0", "--msg", "--", "--wait", "1"});
  EXPECT_EQ(o.id, 10);
  EXPECT_EQ(o.msg, "--");
  for (const char* help : {"help", "--help", "-h"}) {
    EXPECT_EQ(diagctl::parse_options({help, "--bogus"}).command, diagctl::Command::Help) << help;
  }
}

TEST(DiagctlOptions, RefusesBadArgumentsWithAReason) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {{}, "missing command"},
      {{"publish"}, "unknown command 'publish'"},
      {{"pub-event", "--id", "1", "--status", "1"}, "--topic is required"},
      {{"pub-event", "--topic", "t", "--status", "1"}, "--id is required"},
      {{"pub-event", "--topic", "t", "--id", "1"}, "--status is required"},
      {{"pub-event", "--topic", "t", "--id", "x1", "--status", "1"}, "--id: 'x1' is not an integer"},
      {{"pub-event", "--topic", "t", "--id", "2147483648", "--status", "1"}, "--id: '2147483648'"},
      {{"pub-event", "--topic", "t", "--id", "1", "--status", "1", "--stamp", "-1"}, "--stamp: '-1'"},
      {{"pub-event", "--topic", "t", "--id", "1", "--status", "1", "--stamp", "1.0000000001"}, "--stamp"},
      {{"pub-event", "--topic"}, "--topic: missing value"},
      {{"pub-fsm", "--status", "1"}, "--sub-status is required"},
      {{"echo"}, "exactly one TOPIC"},
      {{"echo", "t", "--count", "0"}, "--count: '0'"},
      {{"echo", "t", "--type", "odd"}, "--type: 'odd'"},
      {{"call", "--timeout", "-2"}, "--timeout: '-2'"},
      {{"call", "--count", "2"}, "--count: not an option of 'call'"},
      {{"call", "--bogus"}, "unknown option '--bogus'"},
      {{"call", "extra"}, "unexpected argument 'extra'"},
      {{"pub-event", "--topic", "t", "--id", "0x10", "--status", "1"}, "--id: '0x10' is not an integer"},
      {{"echo", "a", "b"}, "exactly one TOPIC"},
      {{"echo", "-5"}, "unknown option '-5'"},
      {{"call", "--timeout=3"}, "unknown option '--timeout=3'"},
      {{"call", "--"}, "unknown option '--'"},
      {{"pub-event", "--help"}, "unknown option '--help'"},
      // A misplaced option is named before the options it leaves missing.
      {{"pub-fsm", "--id", "1"}, "--id: not an option of 'pub-fsm'"},
  };
  for (const auto& c : cases) {
    try {
      diagctl::parse_options(c.args);
      ADD_FAILURE() << "accepted: " << ::testing::PrintToString(c.args);
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
  }
}

TEST(DiagctlJson, EscapesTextAndPrintsBinaryAsHex) {
  quelvar_protocol::msg::DiagnosticEvent m;
  m.header.stamp.sec = 5;
  m.msg = std::string("q\"\\\n\x01", 5);
  EXPECT_EQ(diagctl::to_json("/t", m),
            "{\"topic\":\"/t\",\"stamp\":{\"sec\":5,\"nanosec\":0},\"frame_id\":\"\",\"event_id\":0,\"status\":0,"
            "\"msg\":\"q\\\"\\\\\\n\\u0001\"}");
  EXPECT_EQ(diagctl::call_result_json(0, std::string("\x0a\x00", 2), std::vector<int32_t>{1}),
            "{\"status\":0,\"data_hex\":\"0a00\",\"root_ids\":[1]}");
  EXPECT_EQ(diagctl::call_result_json(0, "", std::nullopt), "{\"status\":0,\"data_hex\":\"\",\"root_ids\":null}");
  // A byte that is not UTF-8 becomes U+FFFD, so the line stays valid JSON.
  m.msg = "\xff\xc3\xa9";
  EXPECT_THAT(diagctl::to_json("/t", m), HasSubstr("\"msg\":\"\xef\xbf\xbd\xc3\xa9\"}"));
}

// A diagctl process with stdout and stderr captured in files.
class Process {
 public:
  explicit Process(std::vector<std::string> args) {
    static int counter = 0;
    base_ = "/tmp/diagctl_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    args.insert(args.begin(), DIAGCTL_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (base_ + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (base_ + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, DIAGCTL_PATH, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unlink((base_ + ".out").c_str());
    ::unlink((base_ + ".err").c_str());
  }
  // Exit status, or -1 when still running at the deadline.
  int wait(std::chrono::milliseconds timeout = 15000ms) {
    int status = 0;
    bool done = wait_for(
        [&] {
          pid_t r = ::waitpid(pid_, &status, WNOHANG);
          return r == pid_;
        },
        timeout);
    if (!done) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void signal(int sig) { ::kill(pid_, sig); }
  std::string out() const { return read(base_ + ".out"); }
  std::string err() const { return read(base_ + ".err"); }

 private:
  static std::string read(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string base_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

class DiagctlProcessTest : public RosTest {
 protected:
  void start(int domain) {
    init_on_domain(domain);
    node_ = std::make_shared<rclcpp::Node>("diagnostic_center");
    executor_ = std::make_unique<rclcpp::executors::MultiThreadedExecutor>(rclcpp::ExecutorOptions(), 4);
    executor_->add_node(node_);
  }
  void TearDown() override {
    spinner_.reset();
    executor_.reset();
    node_.reset();
    RosTest::TearDown();
  }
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
  Process call({"call", "--timeout", "10"});
  ASSERT_EQ(call.wait(), 0) << call.err();
  EXPECT_EQ(call.out(), diagctl::call_result_json(0, answer.SerializeAsString(), std::vector<int32_t>{3, 0, -1, 70000}) +
                            "\n");
}

TEST_F(DiagctlProcessTest, CallWithoutServiceTimesOut) {
  start(36);
  Process call({"call", "--timeout", "0.5"});
  EXPECT_EQ(call.wait(), 1);
  EXPECT_THAT(call.err(), HasSubstr("diagctl: /diagnostic_srv not available within 0.5 s"));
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
  Process pub({"pub-event", "--topic", "arm_event", "--id", "1042", "--status", "1", "--msg", "over temp",
               "--stamp", "1700000000.25"});
  ASSERT_EQ(pub.wait(), 0) << pub.err();
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return got.size() == 1;
  }));
  EXPECT_EQ(got[0].event_id, 1042);
  EXPECT_EQ(got[0].status, 1);
  EXPECT_EQ(got[0].msg, "over temp");
  EXPECT_EQ(got[0].header.stamp.sec, 1700000000);
  EXPECT_EQ(got[0].header.stamp.nanosec, 250000000u);
}

TEST_F(DiagctlProcessTest, EchoPrintsPublishedMessagesAndStopsOnSignal) {
  start(38);
  auto pub = node_->create_publisher<quelvar_protocol::msg::ExceptionHandle>("exception_handle", 10);
  Process counted({"echo", "exception_handle", "--count", "2", "--timeout", "15"});
  Process endless({"echo", "exception_handle"});
  ASSERT_TRUE(wait_for([&] { return pub->get_subscription_count() == 2; }, 10000ms));
  for (int id : {11, 12}) {
    quelvar_protocol::msg::ExceptionHandle m;
    m.event_id = id;
    pub->publish(m);
  }
  ASSERT_EQ(counted.wait(), 0) << counted.err();
  EXPECT_EQ(counted.out(),
            "{\"topic\":\"/exception_handle\",\"stamp\":{\"sec\":0,\"nanosec\":0},\"frame_id\":\"\",\"event_id\":11}\n"
            "{\"topic\":\"/exception_handle\",\"stamp\":{\"sec\":0,\"nanosec\":0},\"frame_id\":\"\",\"event_id\":12}\n");
  ASSERT_TRUE(wait_for([&] { return endless.out().size() == counted.out().size(); }));
  endless.signal(SIGINT);
  EXPECT_EQ(endless.wait(5000ms), 0) << "echo did not stop cleanly on SIGINT";
  EXPECT_THAT(endless.err(), HasSubstr("signal_handler(signum=2)"));
}

TEST_F(DiagctlProcessTest, BadArgumentsExitWithUsage) {
  start(39);
  Process bad({"pub-event", "--topic", "t", "--id", "one", "--status", "1"});
  EXPECT_EQ(bad.wait(), 2);
  EXPECT_THAT(bad.err(), HasSubstr("diagctl: --id: 'one' is not an integer"));
  EXPECT_THAT(bad.err(), HasSubstr("usage: diagctl"));
  Process ros({"call", "--ros-args", "--bogus"});
  EXPECT_EQ(ros.wait(), 2);
  EXPECT_THAT(ros.err(), HasSubstr("unknown ROS arguments"));
}

}  // namespace
