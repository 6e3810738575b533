#ifndef SYSTEM_TEST_DDS_PEER_H_
#define SYSTEM_TEST_DDS_PEER_H_

#include <chrono>
#include <cstdint>
#include <map>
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

namespace system_test {

// The twelve module topics of the robot, in the node's order.
const std::vector<std::string>& ModuleTopics();

// The robot seen from the node's side: a module publisher per topic, the
// task centre's "fsm_status", listeners on "exception_handle" and
// "current_failure", and a "diagnostic_srv" client, on one node of this
// process, spun on a thread of its own. rclcpp must be initialised first.
class DdsPeer {
 public:
  struct CurrentFailureSample {
    std::vector<int32_t> ids;
    std::chrono::steady_clock::time_point received;
  };

  explicit DdsPeer(const std::string& node_name);
  ~DdsPeer();

  // True once every publisher has the node as subscriber, both listeners
  // have it as publisher and the service answers discovery.
  bool WaitForNode(std::chrono::milliseconds timeout);

  void PublishEvent(const std::string& topic, int32_t id, int32_t status, int32_t sec, uint32_t nanosec,
                    const std::string& text);
  void PublishFsm(int32_t status, int32_t sub_status);

  // Every "exception_handle" id received so far, in arrival order.
  std::vector<int32_t> ExceptionIds() const;
  std::map<int32_t, int> ExceptionCounts() const;
  std::vector<CurrentFailureSample> CurrentFailures() const;

  // The "diagnostic_srv" answer: status and raw data; nothing on time-out.
  std::optional<quelvar_protocol::srv::DiagnosticSrv::Response> Call(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<rclcpp::Node> node_;
  std::shared_ptr<rclcpp::executors::MultiThreadedExecutor> executor_;
  std::thread spinner_;
  std::map<std::string, rclcpp::Publisher<quelvar_protocol::msg::DiagnosticEvent>::SharedPtr> event_pubs_;
  rclcpp::Publisher<quelvar_protocol::msg::TaskCenterFsmStatus>::SharedPtr fsm_pub_;
  rclcpp::Subscription<quelvar_protocol::msg::ExceptionHandle>::SharedPtr exception_sub_;
  rclcpp::Subscription<quelvar_protocol::msg::CurrentFailure>::SharedPtr failure_sub_;
  rclcpp::Client<quelvar_protocol::srv::DiagnosticSrv>::SharedPtr client_;
  mutable std::mutex mutex_;
  std::vector<int32_t> exception_ids_;
  std::vector<CurrentFailureSample> failures_;
};

}  // namespace system_test

#endif  // SYSTEM_TEST_DDS_PEER_H_
