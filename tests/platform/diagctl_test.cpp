// diagctl: its command line, and the tool as a second process talking to
// this one over loopback DDS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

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
#include "child_process.h"
#include "robot/diag_srv.pb.h"
#include "ros_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using platform_test::RosTest;
using platform_test::Spinner;
using platform_test::wait_for;
using test_support::ChildProcess;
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
}

// diagctl runs in this process's environment (its domain), both streams
// captured; 15 s is its default time to end.
constexpr auto kDiagctlEnd = 15000ms;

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
  ChildProcess call(DIAGCTL_PATH, {"call", "--timeout", "10"});
  ASSERT_EQ(call.Stop(0, kDiagctlEnd), 0) << call.Stderr();
  EXPECT_EQ(call.Stdout(), diagctl::call_result_json(0, answer.SerializeAsString(), std::vector<int32_t>{3, 0, -1, 70000}) +
                            "\n");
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
  ChildProcess pub(DIAGCTL_PATH, {"pub-event", "--topic", "arm_event", "--id", "1042", "--status", "1", "--msg",
                                  "over temp", "--stamp", "1700000000.25"});
  ASSERT_EQ(pub.Stop(0, kDiagctlEnd), 0) << pub.Stderr();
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
  ChildProcess counted(DIAGCTL_PATH, {"echo", "exception_handle", "--count", "2", "--timeout", "15"});
  ChildProcess endless(DIAGCTL_PATH, {"echo", "exception_handle"});
  ASSERT_TRUE(wait_for([&] { return pub->get_subscription_count() == 2; }, 10000ms));
  for (int id : {11, 12}) {
    quelvar_protocol::msg::ExceptionHandle m;
    m.event_id = id;
    pub->publish(m);
  }
  ASSERT_EQ(counted.Stop(0, kDiagctlEnd), 0) << counted.Stderr();
  EXPECT_EQ(counted.Stdout(),
            "{\"topic\":\"/exception_handle\",\"stamp\":{\"sec\":0,\"nanosec\":0},\"frame_id\":\"\",\"event_id\":11}\n"
            "{\"topic\":\"/exception_handle\",\"stamp\":{\"sec\":0,\"nanosec\":0},\"frame_id\":\"\",\"event_id\":12}\n");
  ASSERT_TRUE(wait_for([&] { return endless.Stdout().size() == counted.Stdout().size(); }));
  endless.Signal(SIGINT);
  EXPECT_EQ(endless.Stop(0, 5000ms), 0) << "echo did not stop cleanly on SIGINT";
  EXPECT_THAT(endless.Stderr(), HasSubstr("signal_handler(signum=2)"));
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

}  // namespace
