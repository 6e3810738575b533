/*
 * Keeps a node's declared parameters in a name-keyed map guarded by one mutex, with override
 * values handed in once at construction. Both declare_parameter overloads take the lock and call
 * declare_locked. declare_locked checks the name and fixes the descriptor's type, then prefers an
 * override over the default, checks the chosen value against that type and only then stores the
 * entry. The getters look names up under the same lock and throw ParameterNotDeclaredException for
 * names never declared.
 */
#include "rclcpp/detail/node_parameters.hpp"

#include <utility>

namespace rclcpp {
namespace detail {

namespace {

// The text starts with "Wrong parameter type" in rclcpp, and callers may
// look for that prefix.
std::string wrong_type_reason(const std::string& name, ParameterType declared,
                              ParameterType offered) {
  // Example: name "rate" declared integer and offered a string gives "Wrong parameter type,
  // parameter {rate} is of type {integer}, setting it to {string} is not allowed."
  return "Wrong parameter type, parameter {" + name + "} is of type {" + to_string(declared) +
         "}, setting it to {" + to_string(offered) + "} is not allowed.";
}

}  // namespace

NodeParameters::NodeParameters(std::map<std::string, rclcpp::ParameterValue> parameter_overrides)
    : overrides_(std::move(parameter_overrides)) {}

const rclcpp::ParameterValue& NodeParameters::declare_parameter(
    const std::string& name, const rclcpp::ParameterValue& default_value,
    const rcl_interfaces::msg::ParameterDescriptor& d, bool ignore_override) {
  std::lock_guard<std::mutex> lock(mutex_);
  // PARAMETER_NOT_SET lets declare_locked take the static type from the default value itself.
  return declare_locked(name, PARAMETER_NOT_SET, default_value, d, ignore_override);
}

const rclcpp::ParameterValue& NodeParameters::declare_parameter(
    const std::string& name, rclcpp::ParameterType type,
    const rcl_interfaces::msg::ParameterDescriptor& d, bool ignore_override) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The empty default means the value can only come from an override; without one a statically
  // typed parameter is stored with no value.
  return declare_locked(name, type, ParameterValue(), d, ignore_override);
}

// Caller must hold mutex_; the descriptor is taken by value because its type and name are
// rewritten before it is stored.
const rclcpp::ParameterValue& NodeParameters::declare_locked(
    const std::string& name, rclcpp::ParameterType type,
    const rclcpp::ParameterValue& default_value,
    rcl_interfaces::msg::ParameterDescriptor descriptor, bool ignore_override) {
  if (name.empty()) {
    throw exceptions::InvalidParametersException("parameter name must not be empty");
  }
  // A second declaration of the same name throws and leaves the first entry untouched.
  if (parameters_.count(name) != 0) {
    throw exceptions::ParameterAlreadyDeclaredException("parameter '" + name +
                                                        "' has already been declared");
  }
  // Static typing: an explicit type wins, otherwise the default's type is used, e.g. a default of
  // 5 makes the parameter integer.
  if (!descriptor.dynamic_typing) {
    if (type == PARAMETER_NOT_SET) {
      type = default_value.get_type();
    }
    // Neither an explicit type nor a typed default: there is nothing to fix the type with.
    if (type == PARAMETER_NOT_SET) {
      throw exceptions::InvalidParameterTypeException(
          name, "cannot declare a statically typed parameter with an uninitialized value");
    }
    descriptor.type = type;
  } else {
    // Dynamic typing records no type, so the mismatch check below never rejects a dynamically
    // typed value.
    descriptor.type = PARAMETER_NOT_SET;
  }
  descriptor.name = name;

  // Points at the default, or at the override when one exists and ignore_override is false; both
  // outlive this call, so no copy is needed.
  const ParameterValue* initial = &default_value;
  if (!ignore_override) {
    const auto found = overrides_.find(name);
    if (found != overrides_.end()) {
      initial = &found->second;
    }
  }
  // A statically typed parameter without default or override is declared
  // without a value; the typed declaration reports that.
  if (initial->get_type() != PARAMETER_NOT_SET && !descriptor.dynamic_typing &&
      initial->get_type() != static_cast<ParameterType>(descriptor.type)) {
    // Example: declared integer with an override holding a string throws here, before parameters_
    // is touched, so a failed declaration leaves no entry.
    throw exceptions::InvalidParameterTypeException(
        name,
        wrong_type_reason(name, static_cast<ParameterType>(descriptor.type), initial->get_type()));
  }
  // operator[] inserts only now, after every check has passed.
  ParameterInfo& info = parameters_[name];
  info.value = *initial;
  info.descriptor = std::move(descriptor);
  // The reference points into parameters_; std::map keeps element references stable across later
  // insertions.
  return info.value;
}

bool NodeParameters::has_parameter(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return parameters_.count(name) != 0;
}

rclcpp::Parameter NodeParameters::get_parameter(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = parameters_.find(name);
  if (found == parameters_.end()) {
    throw exceptions::ParameterNotDeclaredException(name);
  }
  // A statically typed parameter declared without a value throws here; a dynamically typed one
  // without a value is returned with type not set.
  if (found->second.value.get_type() == PARAMETER_NOT_SET &&
      !found->second.descriptor.dynamic_typing) {
    throw exceptions::ParameterUninitializedException(name);
  }
  return rclcpp::Parameter(name, found->second.value);
}

rcl_interfaces::msg::ParameterDescriptor NodeParameters::describe_parameter(
    const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = parameters_.find(name);
  if (found == parameters_.end()) {
    throw exceptions::ParameterNotDeclaredException(name);
  }
  return found->second.descriptor;
}

// Names come out in the map's ascending key order.
std::vector<std::string> NodeParameters::list_parameters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  names.reserve(parameters_.size());
  for (const auto& entry : parameters_) {
    names.push_back(entry.first);
  }
  return names;
}

// Takes no lock; in this file overrides_ is written only by the constructor.
const std::map<std::string, rclcpp::ParameterValue>& NodeParameters::get_parameter_overrides()
    const {
  return overrides_;
}

}  // namespace detail
}  // namespace rclcpp
