// The part of a node that executors and entities work with: its names, its
// context and its callback groups.
#ifndef RCLCPP__NODE_INTERFACES__NODE_BASE_INTERFACE_HPP_
#define RCLCPP__NODE_INTERFACES__NODE_BASE_INTERFACE_HPP_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/context.hpp"

namespace rclcpp {
namespace node_interfaces {

class NodeBaseInterface {
 public:
  using SharedPtr = std::shared_ptr<NodeBaseInterface>;
  using WeakPtr = std::weak_ptr<NodeBaseInterface>;

  // Registers the node with the context's participant (graph information).
  NodeBaseInterface(const std::string& name, const std::string& node_namespace,
                    Context::SharedPtr context);
  ~NodeBaseInterface();
  NodeBaseInterface(const NodeBaseInterface&) = delete;
  NodeBaseInterface& operator=(const NodeBaseInterface&) = delete;

  const char* get_name() const { return name_.c_str(); }
  const char* get_namespace() const { return namespace_.c_str(); }
  const char* get_fully_qualified_name() const { return fqn_.c_str(); }
  Context::SharedPtr get_context() const { return context_; }
  // The DDS participant the node's entities are created on.
  std::shared_ptr<detail::Participant> get_participant() const { return participant_; }
  // Id of the node within the participant's graph information.
  uint64_t get_graph_id() const { return graph_id_; }

  CallbackGroup::SharedPtr create_callback_group(
      CallbackGroupType group_type, bool automatically_add_to_executor_with_node = true);
  CallbackGroup::SharedPtr get_default_callback_group() const { return default_group_; }
  bool callback_group_in_node(const CallbackGroup::SharedPtr& group) const;
  // Calls f for each live group of the node, the default group first.
  void for_each_callback_group(const std::function<void(const CallbackGroup::SharedPtr&)>& f) const;

  // Set while the node belongs to an executor; a node joins only one.
  std::atomic_bool& get_associated_with_executor_atomic() { return associated_with_executor_; }

  // Resolves a topic or service name against this node: "x" -> "/ns/x",
  // "~/x" -> "/ns/node/x", "/x" stays. Throws InvalidTopicNameError (or
  // InvalidServiceNameError) on an empty or malformed name, or one whose
  // fully qualified form is longer than rmw's 247 characters.
  std::string resolve_topic_or_service_name(const std::string& name, bool is_service) const;

 private:
  std::string name_;
  std::string namespace_;
  std::string fqn_;
  Context::SharedPtr context_;
  std::shared_ptr<detail::Participant> participant_;
  uint64_t graph_id_ = 0;
  CallbackGroup::SharedPtr default_group_;
  mutable std::mutex groups_mutex_;
  std::vector<CallbackGroup::WeakPtr> groups_;
  std::atomic_bool associated_with_executor_{false};
};

}  // namespace node_interfaces
}  // namespace rclcpp

#endif  // RCLCPP__NODE_INTERFACES__NODE_BASE_INTERFACE_HPP_
