/*
 * Stands in for the robot side of the node under test, all in one rclcpp node. The constructor
 * creates a publisher per module topic plus fsm_status, two subscriptions and a diagnostic_srv
 * client, then spins the node on a two-thread executor in spinner_. The subscription callbacks
 * append to exception_ids_ and failures_ under mutex_, and the accessors copy those lists under
 * the same mutex. Tests call WaitForNode first, so the node is matched before anything is
 * published.
 */
#include "dds_peer.h"

namespace system_test {

const std::vector<std::string>& ModuleTopics() {
  static const std::vector<std::string> topics = {
      "arm_driver_diag_topic",   "sensor_proxy_diag_topic", "body_driver_diag_topic", "chassis_driver_diag_topic",
      "arm_per_diag_topic",      "arm_manager_diag_topic",  "arm_pnc_diag_topic",     "chassis_per_diag_topic",
      "chassis_pnc_diag_topic",  "chassis_loc_diag_topic",  "task_center_diag_topic", "monitor_diag_topic"};
  return topics;
}

DdsPeer::DdsPeer(const std::string& node_name) {
  using quelvar_protocol::msg::CurrentFailure;
  using quelvar_protocol::msg::DiagnosticEvent;
  using quelvar_protocol::msg::ExceptionHandle;
  node_ = std::make_shared<rclcpp::Node>(node_name);
  for (const std::string& topic : ModuleTopics()) {
    // A deep publisher history, so a test's burst of events is not cut down to the last few.
    event_pubs_[topic] = node_->create_publisher<DiagnosticEvent>(topic, rclcpp::QoS(rclcpp::KeepLast(1000)));
  }
  fsm_pub_ = node_->create_publisher<quelvar_protocol::msg::TaskCenterFsmStatus>("fsm_status",
                                                                                 rclcpp::QoS(rclcpp::KeepLast(10)));
  // Deep histories on the listening side: the test counts every message.
  exception_sub_ = node_->create_subscription<ExceptionHandle>(
      "exception_handle", rclcpp::QoS(rclcpp::KeepLast(10000)), [this](std::shared_ptr<ExceptionHandle> msg) {
        std::lock_guard<std::mutex> lock(mutex_);
        exception_ids_.push_back(msg->event_id);
      });
  failure_sub_ = node_->create_subscription<CurrentFailure>(
      "current_failure", rclcpp::QoS(rclcpp::KeepLast(100)), [this](std::shared_ptr<CurrentFailure> msg) {
        // The sample is built and stamped before the lock is taken, so the receive time does not
        // include waiting on mutex_.
        CurrentFailureSample sample;
        sample.ids.assign(msg->event_ids.begin(), msg->event_ids.end());
        sample.received = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        failures_.push_back(std::move(sample));
      });
  client_ = node_->create_client<quelvar_protocol::srv::DiagnosticSrv>("diagnostic_srv");
  // Two executor threads can run callbacks at the same time, which is why both subscriptions share
  // mutex_.
  executor_ = std::make_shared<rclcpp::executors::MultiThreadedExecutor>(rclcpp::ExecutorOptions(), 2);
  executor_->add_node(node_);
  // The spinner starts last, after every member that the callbacks touch exists.
  spinner_ = std::thread([this] { executor_->spin(); });
}

DdsPeer::~DdsPeer() {
  // cancel() makes spin() return, so the join below can finish.
  executor_->cancel();
  if (spinner_.joinable()) spinner_.join();
}

bool DdsPeer::WaitForNode(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Checks matching in both directions: every event publisher and fsm_pub_ need a subscriber, both
  // subscriptions need a publisher, and the service must be discoverable.
  auto ready = [this] {
    for (auto& entry : event_pubs_) {
      if (entry.second->get_subscription_count() == 0) return false;
    }
    return fsm_pub_->get_subscription_count() > 0 && exception_sub_->get_publisher_count() > 0 &&
           failure_sub_->get_publisher_count() > 0 && client_->service_is_ready();
  };
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void DdsPeer::PublishEvent(const std::string& topic, int32_t id, int32_t status, int32_t sec, uint32_t nanosec,
                           const std::string& text) {
  quelvar_protocol::msg::DiagnosticEvent event;
  event.header.stamp.sec = sec;
  event.header.stamp.nanosec = nanosec;
  event.header.frame_id = "system_test";
  event.event_id = id;
  event.status = status;
  event.msg = text;
  // at() throws std::out_of_range for a topic that is not in ModuleTopics().
  event_pubs_.at(topic)->publish(event);
}

void DdsPeer::PublishFsm(int32_t status, int32_t sub_status) {
  quelvar_protocol::msg::TaskCenterFsmStatus msg;
  msg.fsm_status = status;
  msg.fsm_sub_status = sub_status;
  fsm_pub_->publish(msg);
}

std::vector<int32_t> DdsPeer::ExceptionIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exception_ids_;
}

std::map<int32_t, int> DdsPeer::ExceptionCounts() const {
  std::map<int32_t, int> counts;
  // Tallies arrivals per id, e.g. ids {5, 9, 5} give {5: 2, 9: 1}.
  for (int32_t id : ExceptionIds()) ++counts[id];
  return counts;
}

std::vector<DdsPeer::CurrentFailureSample> DdsPeer::CurrentFailures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}

std::optional<quelvar_protocol::srv::DiagnosticSrv::Response> DdsPeer::Call(std::chrono::milliseconds timeout) {
  auto request = std::make_shared<quelvar_protocol::srv::DiagnosticSrv::Request>();
  request->request = 7;
  auto pending = client_->async_send_request(request);
  if (pending.wait_for(timeout) != std::future_status::ready) {
    // On time-out the request is removed from the client, so a late answer is not kept pending.
    client_->remove_pending_request(pending.request_id);
    return std::nullopt;
  }
  return *pending.get();
}

}  // namespace system_test
