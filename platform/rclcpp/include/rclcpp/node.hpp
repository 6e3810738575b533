// rclcpp::Node: the entry point for creating publishers, subscriptions,
// timers, services, callback groups and parameters.
#ifndef RCLCPP__NODE_HPP_
#define RCLCPP__NODE_HPP_

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "rcl_interfaces/msg/parameter_descriptor.hpp"
#include "rclcpp/callback_group.hpp"
#include "rclcpp/client.hpp"
#include "rclcpp/clock.hpp"
#include "rclcpp/detail/node_parameters.hpp"
#include "rclcpp/logger.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/node_options.hpp"
#include "rclcpp/parameter.hpp"
#include "rclcpp/parameter_value.hpp"
#include "rclcpp/publisher.hpp"
#include "rclcpp/publisher_options.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/service.hpp"
#include "rclcpp/subscription.hpp"
#include "rclcpp/subscription_options.hpp"
#include "rclcpp/time.hpp"
#include "rclcpp/timer.hpp"
#include "rmw/qos_profiles.h"

namespace rclcpp {

// Owns the node's base interface, clock and parameter store. Each create_* call builds its entity
// on base_. Only subscriptions, wall timers and services are put into a callback group through
// register_executable, which lets an executor holding this node's base run their callbacks.
class Node : public std::enable_shared_from_this<Node> {
 public:
  using SharedPtr = std::shared_ptr<Node>;
  using ConstSharedPtr = std::shared_ptr<const Node>;
  using WeakPtr = std::weak_ptr<Node>;
  using UniquePtr = std::unique_ptr<Node>;

  // Applies the command line's node remaps and parameter overrides. Throws
  // std::runtime_error when the context is not initialised.
  explicit Node(const std::string& node_name, const NodeOptions& options = NodeOptions());
  Node(const std::string& node_name, const std::string& namespace_,
       const NodeOptions& options = NodeOptions());
  virtual ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const char* get_name() const;
  const char* get_namespace() const;
  std::string get_fully_qualified_name() const;
  rclcpp::Logger get_logger() const;
  rclcpp::Clock::SharedPtr get_clock();
  rclcpp::Clock::SharedPtr get_clock() const;
  // ROS time: the system time, nothing simulated.
  rclcpp::Time now() const;

  // Returns the shared base itself, which is what an executor's add_node tracks. The executor
  // stores it as a weak pointer, so adding the node does not keep the node alive.
  node_interfaces::NodeBaseInterface::SharedPtr get_node_base_interface() { return base_; }

  // Groups created with automatically_add_to_executor_with_node true are served by the executor
  // the node belongs to, even when they are created after add_node.
  CallbackGroup::SharedPtr create_callback_group(
      CallbackGroupType group_type, bool automatically_add_to_executor_with_node = true);

  template <class MessageT, class AllocatorT = std::allocator<void>>
  typename Publisher<MessageT, AllocatorT>::SharedPtr create_publisher(
      const std::string& topic_name, const QoS& qos,
      const PublisherOptionsWithAllocator<AllocatorT>& options =
          PublisherOptionsWithAllocator<AllocatorT>()) {
    (void)options;  // a publisher has no callbacks, so its group is not used
    // The publisher is bound to base_ only. It joins no callback group and is never passed to
    // register_executable, so adding the node to an executor does nothing for it.
    return std::make_shared<Publisher<MessageT, AllocatorT>>(base_, topic_name, qos);
  }

  template <class MessageT, class CallbackT, class AllocatorT = std::allocator<void>>
  typename Subscription<MessageT, AllocatorT>::SharedPtr create_subscription(
      const std::string& topic_name, const QoS& qos, CallbackT&& callback,
      const SubscriptionOptionsWithAllocator<AllocatorT>& options =
          SubscriptionOptionsWithAllocator<AllocatorT>()) {
    // options.callback_group may be null. group_or_default decides the group, and that same group
    // is then passed to register_executable.
    auto group = group_or_default(options.callback_group);
    auto sub = std::make_shared<Subscription<MessageT, AllocatorT>>(
        base_, topic_name, qos, std::forward<CallbackT>(callback));
    register_executable(group, sub);
    return sub;
  }

  // Throws std::invalid_argument for a negative or too large period.
  template <class DurationRepT, class DurationT, class CallbackT>
  typename WallTimer<std::decay_t<CallbackT>>::SharedPtr create_wall_timer(
      std::chrono::duration<DurationRepT, DurationT> period, CallbackT callback,
      CallbackGroup::SharedPtr group = nullptr) {
    // The period is converted before anything is created, so a negative or too large period throws
    // before a timer exists or any group is touched. For example, 100 ms becomes 100000000 ns.
    auto period_ns = detail::safe_cast_to_period_in_ns(period);
    auto g = group_or_default(group);
    // The callback is taken by value and moved in. The timer type carries the decayed callback
    // type, so each lambda type yields its own WallTimer class.
    auto timer =
        std::make_shared<WallTimer<std::decay_t<CallbackT>>>(period_ns, std::move(callback));
    register_executable(g, timer);
    return timer;
  }

  template <class ServiceT, class CallbackT>
  typename Service<ServiceT>::SharedPtr create_service(
      const std::string& service_name, CallbackT&& callback,
      const rmw_qos_profile_t& qos_profile = rmw_qos_profile_services_default,
      CallbackGroup::SharedPtr group = nullptr) {
    // Follows the same order as subscriptions: resolve the group, build the service on base_, then
    // register it.
    auto g = group_or_default(group);
    auto service = std::make_shared<Service<ServiceT>>(
        base_, service_name, std::forward<CallbackT>(callback), qos_profile);
    register_executable(g, service);
    return service;
  }

  template <class ServiceT, class CallbackT>
  typename Service<ServiceT>::SharedPtr create_service(const std::string& service_name,
                                                       CallbackT&& callback, const QoS& qos,
                                                       CallbackGroup::SharedPtr group = nullptr) {
    // Converts the QoS to its rmw profile and defers to the overload above, so both paths create
    // and register the service the same way.
    return create_service<ServiceT>(service_name, std::forward<CallbackT>(callback),
                                    qos.get_rmw_qos_profile(), group);
  }

  template <class ServiceT>
  typename Client<ServiceT>::SharedPtr create_client(
      const std::string& service_name,
      const rmw_qos_profile_t& qos_profile = rmw_qos_profile_services_default,
      CallbackGroup::SharedPtr group = nullptr) {
    (void)group;  // replies are handled on the middleware's thread
    // group is discarded, so a client is never registered and no executor runs anything for it.
    return std::make_shared<Client<ServiceT>>(base_, service_name, qos_profile);
  }

  // Parameters, as rclcpp: the type is fixed by the declaration; overrides
  // come from the command line and parameter files.
  const rclcpp::ParameterValue& declare_parameter(
      const std::string& name, const rclcpp::ParameterValue& default_value,
      const rcl_interfaces::msg::ParameterDescriptor& parameter_descriptor =
          rcl_interfaces::msg::ParameterDescriptor(),
      bool ignore_override = false) {
    // Returns a reference, not a copy, straight from parameters_. When ignore_override is true,
    // the default value stands even if an override is given.
    return parameters_.declare_parameter(name, default_value, parameter_descriptor,
                                         ignore_override);
  }

  template <class ParameterT>
  auto declare_parameter(const std::string& name, const ParameterT& default_value,
                         const rcl_interfaces::msg::ParameterDescriptor& parameter_descriptor =
                             rcl_interfaces::msg::ParameterDescriptor(),
                         bool ignore_override = false) {
    // The stored type follows ParameterValue's mapping of ParameterT; for example, an int default
    // is declared as an integer parameter.
    return parameters_.declare_parameter<ParameterT>(name, default_value, parameter_descriptor,
                                                     ignore_override);
  }

  template <class ParameterT>
  auto declare_parameter(const std::string& name,
                         const rcl_interfaces::msg::ParameterDescriptor& parameter_descriptor =
                             rcl_interfaces::msg::ParameterDescriptor(),
                         bool ignore_override = false) {
    // No default value is given, so the declared type comes from ParameterT alone.
    return parameters_.declare_parameter<ParameterT>(name, parameter_descriptor, ignore_override);
  }

  bool has_parameter(const std::string& name) const { return parameters_.has_parameter(name); }
  // Returns a Parameter by value, so the result is unaffected by later changes in parameters_.
  rclcpp::Parameter get_parameter(const std::string& name) const {
    return parameters_.get_parameter(name);
  }

 private:
  CallbackGroup::SharedPtr group_or_default(const CallbackGroup::SharedPtr& group) const;
  // Adds to the group and wakes the executors so they serve it at once.
  void register_executable(const CallbackGroup::SharedPtr& group,
                           const std::shared_ptr<detail::Executable>& e);

  // Passed to the constructor of every publisher, subscription, service and client built here, and
  // handed to executors through get_node_base_interface.
  node_interfaces::NodeBaseInterface::SharedPtr base_;
  rclcpp::Clock::SharedPtr clock_;
  // Holds the declared parameters; declare_parameter, has_parameter and get_parameter all forward
  // to it.
  detail::NodeParameters parameters_;
};

}  // namespace rclcpp

#endif  // RCLCPP__NODE_HPP_
