/*
 * Plays the robot side of the diagnostic node over ROS 2, inside the test process. RosDomain sets
 * the domain environment and initialises rclcpp before any RobotPeer builds its node. RobotPeer
 * publishes module events and FSM status, records every ExceptionHandle id and CurrentFailure with
 * its arrival time under mutex_, and calls the diagnostic service. Its executor spins on spinner_
 * from construction onward, so subscription callbacks run on executor threads while tests read
 * copies of the records from their own thread.
 */
#include "robot_peer.h"

#include <stdlib.h>

#include <iterator>
#include <stdexcept>

#include "diagnostic_center/module_topics.h"
#include "wait.h"

namespace test_support {

// Built once, on first use, from the node's own kModuleTopics array (a function-local static, so
// its initialisation is thread-safe); the peer's publishers therefore follow the node's topic
// list.
const std::vector<std::string>& ModuleTopics() {
  static const std::vector<std::string> topics(std::begin(diagnostic_center::kModuleTopics),
                                               std::end(diagnostic_center::kModuleTopics));
  return topics;
}

RosDomain::RosDomain(int domain_id, const std::vector<std::string>& ros_args) {
  // Set before rclcpp::init, so this process and any child started afterwards share the domain;
  // the overwrite flag 1 replaces a value already present.
  setenv("ROS_DOMAIN_ID", std::to_string(domain_id).c_str(), 1);
  unsetenv("ROS_LOCALHOST_ONLY");
  // rclcpp::init takes argv[0] as the program name, so "test" goes ahead of ros_args. The c_str
  // pointers are valid only while ros_args lives, which covers the init call.
  std::vector<const char*> argv{"test"};
  for (const std::string& a : ros_args) argv.push_back(a.c_str());
  rclcpp::init(static_cast<int>(argv.size()), argv.data());
}

RosDomain::~RosDomain() { rclcpp::shutdown(); }

RobotPeer::RobotPeer(const std::string& node_name) {
  using quelvar_protocol::msg::CurrentFailure;
  using quelvar_protocol::msg::DiagnosticEvent;
  using quelvar_protocol::msg::ExceptionHandle;
  node_ = std::make_shared<rclcpp::Node>(node_name);
  for (const std::string& topic : ModuleTopics()) {
    event_pubs_[topic] =
        node_->create_publisher<DiagnosticEvent>(topic, rclcpp::QoS(rclcpp::KeepLast(1000)));
  }
  fsm_pub_ = node_->create_publisher<quelvar_protocol::msg::TaskCenterFsmStatus>(
      "fsm_status", rclcpp::QoS(rclcpp::KeepLast(10)));
  // Deep histories on the listening side: tests count every message.
  exception_sub_ = node_->create_subscription<ExceptionHandle>(
      "exception_handle", rclcpp::QoS(rclcpp::KeepLast(10000)),
      [this](std::shared_ptr<ExceptionHandle> msg) {
        std::lock_guard<std::mutex> lock(mutex_);
        exception_ids_.push_back(msg->event_id);
      });
  failure_sub_ = node_->create_subscription<CurrentFailure>(
      "current_failure", rclcpp::QoS(rclcpp::KeepLast(100)),
      [this](std::shared_ptr<CurrentFailure> msg) {
        // The time is taken before locking, so waiting on the mutex does not shift the recorded
        // arrival.
        CurrentFailureSample sample{*msg, std::chrono::steady_clock::now()};
        std::lock_guard<std::mutex> lock(mutex_);
        failures_.push_back(std::move(sample));
      });
  client_ = node_->create_client<quelvar_protocol::srv::DiagnosticSrv>("diagnostic_srv");
  // Two threads let a subscription callback and a service response be handled at the same time;
  // the callbacks serialise on mutex_.
  executor_ =
      std::make_shared<rclcpp::executors::MultiThreadedExecutor>(rclcpp::ExecutorOptions(), 2);
  executor_->add_node(node_);
  spinner_ = std::thread([this] { executor_->spin(); });
}

RobotPeer::~RobotPeer() {
  // cancel makes spin return; without it the join below would block forever.
  executor_->cancel();
  if (spinner_.joinable()) spinner_.join();
}

bool RobotPeer::WaitForNode(std::chrono::milliseconds timeout) {
  return WaitFor(
      [this] {
        for (auto& entry : event_pubs_) {
          if (entry.second->get_subscription_count() == 0) return false;
        }
        return fsm_pub_->get_subscription_count() > 0 &&
               exception_sub_->get_publisher_count() > 0 &&
               failure_sub_->get_publisher_count() > 0 && client_->service_is_ready();
      },
      timeout);
}

bool RobotPeer::WaitForNodeGone(std::chrono::milliseconds timeout) {
  return WaitFor(
      [this] {
        for (auto& entry : event_pubs_) {
          if (entry.second->get_subscription_count() != 0) return false;
        }
        return exception_sub_->get_publisher_count() == 0;
      },
      timeout);
}

void RobotPeer::PublishEvent(const std::string& topic, int32_t id, int32_t status, int32_t sec,
                             uint32_t nanosec, const std::string& text) {
  const auto pub = event_pubs_.find(topic);
  if (pub == event_pubs_.end()) throw std::invalid_argument("not a module topic: " + topic);
  quelvar_protocol::msg::DiagnosticEvent event;
  event.header.stamp.sec = sec;
  event.header.stamp.nanosec = nanosec;
  event.header.frame_id = "robot_peer";
  event.event_id = id;
  event.status = status;
  event.msg = text;
  pub->second->publish(event);
}

void RobotPeer::Raise(const std::string& topic, int32_t id, int32_t sec, uint32_t nanosec) {
  PublishEvent(topic, id, 1, sec, nanosec, "from the test");
}

void RobotPeer::Clear(const std::string& topic, int32_t id, int32_t sec) {
  PublishEvent(topic, id, 0, sec, 0, "from the test");
}

void RobotPeer::PublishFsm(int32_t status, int32_t sub_status) {
  quelvar_protocol::msg::TaskCenterFsmStatus msg;
  msg.fsm_status = status;
  msg.fsm_sub_status = sub_status;
  fsm_pub_->publish(msg);
}

std::vector<int32_t> RobotPeer::ExceptionIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exception_ids_;
}

std::map<int32_t, int> RobotPeer::ExceptionCounts() const {
  std::map<int32_t, int> counts;
  // Counts from one snapshot copy, so the lock is held only while copying.
  for (int32_t id : ExceptionIds()) ++counts[id];
  return counts;
}

bool RobotPeer::WaitForExceptions(size_t count, std::chrono::milliseconds timeout) const {
  // Captures count by reference; each poll takes a fresh copy under the lock.
  return WaitFor([&] { return ExceptionIds().size() >= count; }, timeout);
}

std::vector<RobotPeer::CurrentFailureSample> RobotPeer::CurrentFailures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}

std::optional<quelvar_protocol::srv::DiagnosticSrv::Response> RobotPeer::Call(
    std::chrono::milliseconds timeout) {
  auto request = std::make_shared<quelvar_protocol::srv::DiagnosticSrv::Request>();
  request->request = 7;
  auto pending = client_->async_send_request(request);
  // On a timeout the request is removed from the client's pending table, so a late response is not
  // kept waiting for a future nobody reads.
  if (pending.wait_for(timeout) != std::future_status::ready) {
    client_->remove_pending_request(pending.request_id);
    return std::nullopt;
  }
  return *pending.get();
}

}  // namespace test_support
