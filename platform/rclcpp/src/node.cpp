/*
 * Builds nodes. make_base remaps, normalises and checks the name and namespace before a
 * NodeBaseInterface registers the node with the context's participant, and the node's parameters
 * start from overrides looked up by its fully qualified name. The base holds the default callback
 * group strongly and later groups only weakly, so those live as long as their callers hold them.
 * It also resolves relative, private ('~') and absolute topic or service names against the
 * namespace and checks each token and the length. Creating a group and registering an executable
 * both call detail::notify_executors(true).
 */
#include "rclcpp/node.hpp"

#include <stdexcept>
#include <string>

#include "dds_participant.hpp"
#include "rclcpp/detail/arguments.hpp"
#include "rclcpp/exceptions.hpp"

namespace rclcpp {

namespace {

// rmw's limits, which rcl applies when a node, topic or service is made.
// Names past them would reach DDS entity names it cannot take.
constexpr size_t kMaxNodeNameLength = 255;
constexpr size_t kMaxNamespaceLength = 245;
// Applied to the resolved name, after the namespace or '~' expansion has been added.
constexpr size_t kMaxTopicNameLength = 247;

// Reason text shared by the length errors; longer_than(255) gives "longer than 255 characters".
std::string longer_than(size_t limit) {
  return "longer than " + std::to_string(limit) + " characters";
}

}  // namespace

// ------------------------------------------------------------ node base

namespace node_interfaces {

NodeBaseInterface::NodeBaseInterface(const std::string& name, const std::string& node_namespace,
                                     Context::SharedPtr context)
    : name_(name), namespace_(node_namespace), context_(std::move(context)) {
  // The root namespace adds no prefix: name "talker" gives "/talker" in "/" and "/robot/talker" in
  // "/robot".
  fqn_ = (namespace_ == "/" ? std::string() : namespace_) + "/" + name_;
  default_group_ = std::make_shared<CallbackGroup>(CallbackGroupType::MutuallyExclusive, true);
  participant_ = context_->get_participant();
  // The id returned here is what the destructor passes to remove_node.
  graph_id_ = participant_->add_node(namespace_, name_);
}

NodeBaseInterface::~NodeBaseInterface() { participant_->remove_node(graph_id_); }

CallbackGroup::SharedPtr NodeBaseInterface::create_callback_group(
    CallbackGroupType group_type, bool automatically_add_to_executor_with_node) {
  // Only a weak reference goes into groups_, so the group lives while the caller holds the
  // returned pointer; expired entries are skipped, never erased.
  auto group = std::make_shared<CallbackGroup>(group_type, automatically_add_to_executor_with_node);
  {
    std::lock_guard<std::mutex> lock(groups_mutex_);
    groups_.push_back(group);
  }
  detail::notify_executors(true);
  return group;
}

bool NodeBaseInterface::callback_group_in_node(const CallbackGroup::SharedPtr& group) const {
  // The default group is not in groups_, so it is matched first, without the lock.
  if (group == default_group_) return true;
  std::lock_guard<std::mutex> lock(groups_mutex_);
  for (const auto& weak : groups_) {
    if (weak.lock() == group) return true;
  }
  return false;
}

void NodeBaseInterface::for_each_callback_group(
    const std::function<void(const CallbackGroup::SharedPtr&)>& f) const {
  f(default_group_);
  // f runs with groups_mutex_ held, so it must not call create_callback_group,
  // callback_group_in_node or this method on the same base.
  std::lock_guard<std::mutex> lock(groups_mutex_);
  for (const auto& weak : groups_) {
    if (auto g = weak.lock()) f(g);
  }
}

std::string NodeBaseInterface::resolve_topic_or_service_name(const std::string& name,
                                                             bool is_service) const {
  // Always throws, so no branch that calls it goes on.
  auto refuse = [&](const std::string& reason) -> void {
    if (is_service) throw exceptions::InvalidServiceNameError(name, reason);
    throw exceptions::InvalidTopicNameError(name, reason);
  };
  std::string resolved;
  if (name.empty()) {
    refuse("must not be empty");
  } else if (name[0] == '/') {
    resolved = name;
  } else if (name == "~") {
    resolved = fqn_;
  } else if (name.compare(0, 2, "~/") == 0) {
    resolved = fqn_ + name.substr(1);
  } else {
    resolved = (namespace_ == "/" ? std::string() : namespace_) + "/" + name;
  }
  // Every token between slashes must be a ROS name token.
  size_t start = 1;
  // Starts past the leading slash, so "/robot/chatter" is checked as "robot" then "chatter";
  // absolute names given by the caller are checked the same way.
  while (start <= resolved.size()) {
    size_t end = resolved.find('/', start);
    if (end == std::string::npos) end = resolved.size();
    if (!detail::valid_node_name(resolved.substr(start, end - start))) {
      refuse("tokens must be alphanumeric or '_' and not start with a digit");
    }
    start = end + 1;
  }
  // Checked on the resolved name, so a short relative name can still fail once the namespace is
  // prefixed.
  if (resolved.size() > kMaxTopicNameLength) {
    refuse("fully qualified name " + longer_than(kMaxTopicNameLength));
  }
  return resolved;
}

}  // namespace node_interfaces

// ------------------------------------------------------------------ node

namespace {

node_interfaces::NodeBaseInterface::SharedPtr make_base(std::string name, std::string ns,
                                                        const NodeOptions& options) {
  Context::SharedPtr context = options.context();
  if (!context || !context->is_valid()) {
    throw std::runtime_error("cannot create node '" + name +
                             "': rclcpp::init() was not called or the context is shut down");
  }
  // Remaps apply before normalising and checking, so the remapped name and namespace are what get
  // validated.
  if (auto args = context->get_arguments()) detail::apply_node_remaps(*args, name, ns);
  if (ns.empty()) ns = "/";
  // The namespace is made to start with '/' and to end without one unless it is the root: "" gives
  // "/", "robot/" gives "/robot".
  if (ns[0] != '/') ns = "/" + ns;
  if (ns.size() > 1 && ns.back() == '/') ns.pop_back();
  if (!detail::valid_node_name(name)) {
    throw exceptions::InvalidNodeNameError(
        name, "must be alphanumeric or '_' and not start with a digit");
  }
  if (name.size() > kMaxNodeNameLength) {
    throw exceptions::InvalidNodeNameError(name, longer_than(kMaxNodeNameLength));
  }
  if (ns.size() > kMaxNamespaceLength) {
    throw exceptions::InvalidNamespaceError(ns, longer_than(kMaxNamespaceLength));
  }
  return std::make_shared<node_interfaces::NodeBaseInterface>(name, ns, context);
}

// Empty when the context has no arguments; otherwise the overrides matched against the node's
// fully qualified name.
std::map<std::string, ParameterValue> overrides_for(
    const node_interfaces::NodeBaseInterface& base) {
  auto args = base.get_context()->get_arguments();
  if (!args) return {};
  return detail::parameter_overrides_for(*args, base.get_fully_qualified_name());
}

}  // namespace

Context::SharedPtr NodeOptions::context() const {
  // Options without a context use the global default context.
  return context_ ? context_ : contexts::get_global_default_context();
}

Node::Node(const std::string& node_name, const NodeOptions& options)
    : Node(node_name, "", options) {}

// parameters_ reads *base_, so base_ must be initialised first; make_base throws before anything
// is registered when the context, name or namespace is invalid.
Node::Node(const std::string& node_name, const std::string& namespace_, const NodeOptions& options)
    : base_(make_base(node_name, namespace_, options)),
      clock_(std::make_shared<Clock>(RCL_ROS_TIME)),
      parameters_(overrides_for(*base_)) {}

Node::~Node() = default;

const char* Node::get_name() const { return base_->get_name(); }
const char* Node::get_namespace() const { return base_->get_namespace(); }
std::string Node::get_fully_qualified_name() const { return base_->get_fully_qualified_name(); }

rclcpp::Logger Node::get_logger() const {
  // The logger of a node is its namespace and name joined by dots.
  std::string ns = base_->get_namespace();
  std::string logger_name;
  // Skips the leading '/' and turns the others into dots: namespace "/robot/arm" with name "ctl"
  // gives "robot.arm.ctl", and the root namespace gives just "ctl".
  for (size_t i = 1; i < ns.size(); ++i) logger_name += (ns[i] == '/' ? '.' : ns[i]);
  if (!logger_name.empty()) logger_name += '.';
  logger_name += base_->get_name();
  return rclcpp::get_logger(logger_name);
}

rclcpp::Clock::SharedPtr Node::get_clock() { return clock_; }
rclcpp::Clock::SharedPtr Node::get_clock() const { return clock_; }
rclcpp::Time Node::now() const { return clock_->now(); }

CallbackGroup::SharedPtr Node::create_callback_group(CallbackGroupType group_type,
                                                     bool automatically_add_to_executor_with_node) {
  return base_->create_callback_group(group_type, automatically_add_to_executor_with_node);
}

// A null group means the default group; a group from another node is refused with runtime_error.
CallbackGroup::SharedPtr Node::group_or_default(const CallbackGroup::SharedPtr& group) const {
  if (!group) return base_->get_default_callback_group();
  if (!base_->callback_group_in_node(group)) throw std::runtime_error("callback group not in node");
  return group;
}

void Node::register_executable(const CallbackGroup::SharedPtr& group,
                               const std::shared_ptr<detail::Executable>& e) {
  group->add_executable(e);
  detail::notify_executors(true);
}

}  // namespace rclcpp
