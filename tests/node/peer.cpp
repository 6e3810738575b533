/*
 * A test-side ROS 2 node that publishes module events and "fsm_status", records "exception_handle"
 * and "current_failure" messages, and calls "diagnostic_srv". The constructor sets the domain
 * environment and initialises rclcpp before making any entity, then spins a two-thread executor on
 * spinner_. Subscription callbacks run on that executor and append under mutex_, while
 * ExceptionIds and CurrentFailures return copies under the same lock. events_ holds one publisher
 * per ModuleTopics entry in the same order, and Send depends on that order to find a topic's
 * publisher. The destructor shuts rclcpp down so that spin returns, then joins spinner_.
 */
#include "peer.h"

#include <cstdlib>
#include <stdexcept>

#include "node_process.h"

namespace node_test {

// Built once on first use. Its order fixes the index of each publisher in events_.
const std::vector<std::string>& Peer::ModuleTopics() {
  static const std::vector<std::string> topics = {
      "arm_driver_diag_topic",  "sensor_proxy_diag_topic", "body_driver_diag_topic",
      "chassis_driver_diag_topic", "arm_per_diag_topic",   "arm_manager_diag_topic",
      "arm_pnc_diag_topic",     "chassis_per_diag_topic",  "chassis_pnc_diag_topic",
      "chassis_loc_diag_topic", "task_center_diag_topic",  "monitor_diag_topic"};
  return topics;
}

Peer::Peer(int domain_id) {
  // Set before rclcpp::init so the context created there uses this domain and not a localhost-only
  // setting inherited from the environment.
  setenv("ROS_DOMAIN_ID", std::to_string(domain_id).c_str(), 1);
  unsetenv("ROS_LOCALHOST_ONLY");
  const char* argv[] = {"node_test_peer"};
  rclcpp::init(1, argv);
  node_ = std::make_shared<rclcpp::Node>("node_test_peer");
  for (const std::string& topic : ModuleTopics()) {
    // A depth of 100 lets a burst of events queue for a subscriber that is not yet ready.
    events_.push_back(node_->create_publisher<quelvar_protocol::msg::DiagnosticEvent>(
        topic, rclcpp::QoS(rclcpp::KeepLast(100))));
  }
  fsm_ = node_->create_publisher<quelvar_protocol::msg::TaskCenterFsmStatus>(
      "fsm_status", rclcpp::QoS(rclcpp::KeepLast(1)));
  exceptions_sub_ = node_->create_subscription<quelvar_protocol::msg::ExceptionHandle>(
      "exception_handle", rclcpp::QoS(rclcpp::KeepLast(100)),
      [this](std::shared_ptr<quelvar_protocol::msg::ExceptionHandle> msg) {
        std::lock_guard<std::mutex> lock(mutex_);
        exception_ids_.push_back(msg->event_id);
      });
  current_sub_ = node_->create_subscription<quelvar_protocol::msg::CurrentFailure>(
      "current_failure", rclcpp::QoS(rclcpp::KeepLast(10)),
      [this](std::shared_ptr<quelvar_protocol::msg::CurrentFailure> msg) {
        std::lock_guard<std::mutex> lock(mutex_);
        current_.push_back(Received{std::chrono::steady_clock::now(), *msg});
      });
  client_ = node_->create_client<quelvar_protocol::srv::DiagnosticSrv>("diagnostic_srv");
  // Two threads, no yield before each callback, and a negative timeout so spin waits without
  // limit. Two callbacks can run at once, which is why both subscriptions take mutex_.
  executor_ = std::make_shared<rclcpp::executors::MultiThreadedExecutor>(
      rclcpp::ExecutorOptions(), 2, false, std::chrono::nanoseconds(-1));
  executor_->add_node(node_);
  spinner_ = std::thread([this] { executor_->spin(); });
}

Peer::~Peer() {
  // Shutdown has to come first, because spin returns only after it and a join done earlier would
  // block forever.
  rclcpp::shutdown();
  if (spinner_.joinable()) spinner_.join();
}

bool Peer::WaitForNode(std::chrono::milliseconds deadline) {
  return WaitFor(
      [this] {
        // The node counts as started only when every module topic has a subscriber, "fsm_status"
        // is subscribed, both topics the node publishes have a publisher, and the service answers
        // a non-blocking availability check.
        for (auto& pub : events_) {
          if (pub->get_subscription_count() == 0) return false;
        }
        return fsm_->get_subscription_count() > 0 && exceptions_sub_->get_publisher_count() > 0 &&
               current_sub_->get_publisher_count() > 0 &&
               client_->wait_for_service(std::chrono::milliseconds(0));
      },
      deadline);
}

bool Peer::WaitForNodeGone(std::chrono::milliseconds deadline) {
  return WaitFor(
      [this] {
        for (auto& pub : events_) {
          if (pub->get_subscription_count() != 0) return false;
        }
        // WaitForNodeGone checks only the module topics and "exception_handle", not "fsm_status",
        // "current_failure" or the service.
        return exceptions_sub_->get_publisher_count() == 0;
      },
      deadline);
}

void Peer::Send(const std::string& topic, int32_t id, int32_t status, int32_t sec,
                uint32_t nanosec) {
  quelvar_protocol::msg::DiagnosticEvent e;
  e.header.stamp.sec = sec;
  e.header.stamp.nanosec = nanosec;
  e.event_id = id;
  e.status = status;
  e.msg = "from the test";
  // The topic is matched by name against ModuleTopics; a name not in the list throws
  // invalid_argument and nothing is published.
  for (size_t i = 0; i < ModuleTopics().size(); ++i) {
    if (ModuleTopics()[i] == topic) {
      events_[i]->publish(e);
      return;
    }
  }
  throw std::invalid_argument("not a module topic: " + topic);
}

void Peer::Raise(const std::string& topic, int32_t id, int32_t sec, uint32_t nanosec) {
  // Status 1 raises the event and status 0 clears it; Clear always sends nanosec 0.
  Send(topic, id, 1, sec, nanosec);
}

void Peer::Clear(const std::string& topic, int32_t id, int32_t sec) { Send(topic, id, 0, sec, 0); }

void Peer::PublishFsm(int32_t status, int32_t sub_status) {
  quelvar_protocol::msg::TaskCenterFsmStatus msg;
  msg.fsm_status = status;
  msg.fsm_sub_status = sub_status;
  fsm_->publish(msg);
}

std::vector<int32_t> Peer::ExceptionIds() {
  std::lock_guard<std::mutex> lock(mutex_);
  return exception_ids_;
}

std::vector<Received> Peer::CurrentFailures() {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

bool Peer::WaitForExceptions(size_t count, std::chrono::milliseconds deadline) {
  return WaitFor([&] { return ExceptionIds().size() >= count; }, deadline);
}

std::optional<quelvar_protocol::srv::DiagnosticSrv::Response> Peer::Call(
    std::chrono::milliseconds deadline) {
  auto request = std::make_shared<quelvar_protocol::srv::DiagnosticSrv::Request>();
  request->request = 42;
  auto future = client_->async_send_request(request);
  // A reply that is not ready within `deadline` gives nullopt. A ready one is dereferenced and
  // returned as a copy of the response.
  if (future.wait_for(deadline) != std::future_status::ready) return std::nullopt;
  return *future.get();
}

}  // namespace node_test
