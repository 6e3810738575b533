// The test's own ROS 2 side: publishes module events and "fsm_status",
// collects "exception_handle" and "current_failure", calls "diagnostic_srv".
#ifndef TESTS_NODE_PEER_H_
#define TESTS_NODE_PEER_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quelvar_protocol/msg/current_failure.hpp"
#include "quelvar_protocol/msg/diagnostic_event.hpp"
#include "quelvar_protocol/msg/exception_handle.hpp"
#include "quelvar_protocol/msg/task_center_fsm_status.hpp"
#include "quelvar_protocol/srv/diagnostic_srv.hpp"
#include "rclcpp/rclcpp.hpp"

namespace node_test {

struct Received {
  std::chrono::steady_clock::time_point at;
  quelvar_protocol::msg::CurrentFailure msg;
};

class Peer {
 public:
  // Initialises ROS 2 on `domain_id` (once per test process).
  explicit Peer(int domain_id);
  ~Peer();

  // Waits until the node's endpoints match ours (the node has started).
  bool WaitForNode(std::chrono::milliseconds deadline);
  // Waits until no endpoint of a node matches ours any more (it has gone).
  bool WaitForNodeGone(std::chrono::milliseconds deadline);

  void Raise(const std::string& topic, int32_t id, int32_t sec, uint32_t nanosec = 0);
  void Clear(const std::string& topic, int32_t id, int32_t sec = 0);
  void Send(const std::string& topic, int32_t id, int32_t status, int32_t sec, uint32_t nanosec);
  void PublishFsm(int32_t status, int32_t sub_status);

  std::vector<int32_t> ExceptionIds();
  std::vector<Received> CurrentFailures();
  // Waits until `count` ExceptionHandle messages have arrived in total.
  bool WaitForExceptions(size_t count, std::chrono::milliseconds deadline);

  // One call of "diagnostic_srv"; empty on a time-out.
  std::optional<quelvar_protocol::srv::DiagnosticSrv::Response> Call(
      std::chrono::milliseconds deadline);

  static const std::vector<std::string>& ModuleTopics();

 private:
  std::shared_ptr<rclcpp::Node> node_;
  std::shared_ptr<rclcpp::executors::MultiThreadedExecutor> executor_;
  std::thread spinner_;
  std::vector<std::shared_ptr<rclcpp::Publisher<quelvar_protocol::msg::DiagnosticEvent>>> events_;
  std::shared_ptr<rclcpp::Publisher<quelvar_protocol::msg::TaskCenterFsmStatus>> fsm_;
  std::shared_ptr<rclcpp::Subscription<quelvar_protocol::msg::ExceptionHandle>> exceptions_sub_;
  std::shared_ptr<rclcpp::Subscription<quelvar_protocol::msg::CurrentFailure>> current_sub_;
  std::shared_ptr<rclcpp::Client<quelvar_protocol::srv::DiagnosticSrv>> client_;
  std::mutex mutex_;
  std::vector<int32_t> exception_ids_;
  std::vector<Received> current_;
};

}  // namespace node_test

#endif  // TESTS_NODE_PEER_H_
