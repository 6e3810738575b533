// The robot as the diagnostic node sees it, played by the test process.
#ifndef TESTS_SUPPORT_ROBOT_PEER_H_
#define TESTS_SUPPORT_ROBOT_PEER_H_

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

namespace test_support {

// The module topics of the robot, in the node's order.
const std::vector<std::string>& ModuleTopics();

// rclcpp initialised on its own ROS_DOMAIN_ID, with discovery on loopback
// (ROS_LOCALHOST_ONLY is removed from the environment, so children started
// afterwards inherit both); shut down when the object goes. `ros_args`
// follow the program name, e.g. {"--ros-args", "--log-level", "WARN"}.
// One per process at a time, created before any RobotPeer.
class RosDomain {
 public:
  explicit RosDomain(int domain_id, const std::vector<std::string>& ros_args = {});
  ~RosDomain();
  RosDomain(const RosDomain&) = delete;
  RosDomain& operator=(const RosDomain&) = delete;
};

// A module publisher per topic, the task centre's "fsm_status", listeners
// on "exception_handle" and "current_failure" that keep everything they
// receive, and a "diagnostic_srv" client, on one node of this process spun
// by a thread of its own. Needs rclcpp initialised (RosDomain) for its
// whole life.
//
// Thread safety: every member may be called from any thread; the received
// messages are guarded by one mutex.
class RobotPeer {
 public:
  struct CurrentFailureSample {
    quelvar_protocol::msg::CurrentFailure msg;
    std::chrono::steady_clock::time_point received;
  };

  explicit RobotPeer(const std::string& node_name = "robot_peer");
  ~RobotPeer();
  RobotPeer(const RobotPeer&) = delete;
  RobotPeer& operator=(const RobotPeer&) = delete;

  // True once every publisher has the node as subscriber, both listeners
  // have it as publisher and its service is discovered: the node has
  // started.
  bool WaitForNode(std::chrono::milliseconds timeout);
  // True once no module publisher has a subscriber and "exception_handle"
  // no publisher any more: the node has gone from the graph.
  bool WaitForNodeGone(std::chrono::milliseconds timeout);

  // One DiagnosticEvent on a module topic; throws std::invalid_argument for
  // a topic that is not one.
  void PublishEvent(const std::string& topic, int32_t id, int32_t status, int32_t sec,
                    uint32_t nanosec, const std::string& text);
  // Status 1 and 0, with a fixed text.
  void Raise(const std::string& topic, int32_t id, int32_t sec, uint32_t nanosec = 0);
  void Clear(const std::string& topic, int32_t id, int32_t sec = 0);
  void PublishFsm(int32_t status, int32_t sub_status);

  // Every "exception_handle" id received so far, in arrival order.
  std::vector<int32_t> ExceptionIds() const;
  std::map<int32_t, int> ExceptionCounts() const;
  // Waits until `count` ExceptionHandle messages have arrived in total.
  bool WaitForExceptions(size_t count, std::chrono::milliseconds timeout) const;
  std::vector<CurrentFailureSample> CurrentFailures() const;

  // One "diagnostic_srv" call; nothing on a time-out.
  std::optional<quelvar_protocol::srv::DiagnosticSrv::Response> Call(
      std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<rclcpp::Node> node_;
  std::shared_ptr<rclcpp::executors::MultiThreadedExecutor> executor_;
  std::thread spinner_;
  std::map<std::string, rclcpp::Publisher<quelvar_protocol::msg::DiagnosticEvent>::SharedPtr>
      event_pubs_;
  rclcpp::Publisher<quelvar_protocol::msg::TaskCenterFsmStatus>::SharedPtr fsm_pub_;
  rclcpp::Subscription<quelvar_protocol::msg::ExceptionHandle>::SharedPtr exception_sub_;
  rclcpp::Subscription<quelvar_protocol::msg::CurrentFailure>::SharedPtr failure_sub_;
  rclcpp::Client<quelvar_protocol::srv::DiagnosticSrv>::SharedPtr client_;
  mutable std::mutex mutex_;
  std::vector<int32_t> exception_ids_;
  std::vector<CurrentFailureSample> failures_;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_ROBOT_PEER_H_
