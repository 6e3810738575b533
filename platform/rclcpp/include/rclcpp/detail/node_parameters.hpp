#ifndef RCLCPP__DETAIL__NODE_PARAMETERS_HPP_
#define RCLCPP__DETAIL__NODE_PARAMETERS_HPP_

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rcl_interfaces/msg/parameter_descriptor.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/parameter.hpp"
#include "rclcpp/parameter_value.hpp"

namespace rclcpp {
namespace detail {

// The parameters of one node: declared names with their descriptor and value,
// plus the overrides (command line, parameter files) that declarations pick
// up. Thread-safe. Semantics follow rclcpp:
// - a declaration takes the override of the same name (unless
//   ignore_override), else the default;
// - unless the descriptor asks for dynamic typing, the parameter's type is
//   fixed by the declaration, and an override of another type is refused with
//   InvalidParameterTypeException;
// - declaring a name twice throws ParameterAlreadyDeclaredException;
// - a statically typed declaration without default and without override
//   leaves the parameter declared but uninitialized, and the typed form throws
//   UninitializedStaticallyTypedParameterException.
// Names are not restricted (they may start with a digit), only non-empty.
class NodeParameters {
 public:
  explicit NodeParameters(std::map<std::string, rclcpp::ParameterValue> parameter_overrides = {});

  // Declares with a default value; the type is the default's (or dynamic).
  // Returns the value in force after the declaration.
  const rclcpp::ParameterValue &declare_parameter(
      const std::string &name, const rclcpp::ParameterValue &default_value,
      const rcl_interfaces::msg::ParameterDescriptor &d = {}, bool ignore_override = false);

  // Declares a statically typed parameter of `type` without a default. The
  // returned value is unset when no override was given.
  const rclcpp::ParameterValue &declare_parameter(
      const std::string &name, rclcpp::ParameterType type,
      const rcl_interfaces::msg::ParameterDescriptor &d = {}, bool ignore_override = false);

  // Typed declaration with a default; returns the value as ParameterValue::get<T>
  // gives it (integral T -> int64_t, strings -> std::string, ...).
  template <typename T>
  auto declare_parameter(const std::string &name, const T &default_value,
                         const rcl_interfaces::msg::ParameterDescriptor &d = {},
                         bool ignore_override = false) {
    try {
      return this
          ->declare_parameter(name, rclcpp::ParameterValue(default_value), d, ignore_override)
          .template get<T>();
    } catch (const rclcpp::ParameterTypeException &ex) {
      throw rclcpp::exceptions::InvalidParameterTypeException(name, ex.what());
    }
  }

  // Statically typed, no default: without an override the parameter stays
  // declared but unset, and this throws
  // UninitializedStaticallyTypedParameterException.
  template <typename T>
  auto declare_parameter(const std::string &name,
                         const rcl_interfaces::msg::ParameterDescriptor &d = {},
                         bool ignore_override = false) {
    const rclcpp::ParameterValue type_probe{T{}};
    try {
      return this->declare_parameter(name, type_probe.get_type(), d, ignore_override)
          .template get<T>();
    } catch (const rclcpp::ParameterTypeException &) {
      throw rclcpp::exceptions::UninitializedStaticallyTypedParameterException(name);
    }
  }

  bool has_parameter(const std::string &name) const;

  // Throws ParameterNotDeclaredException for an undeclared name and
  // ParameterUninitializedException for a statically typed one without value.
  rclcpp::Parameter get_parameter(const std::string &name) const;

  // Descriptor as stored at declaration (name and type filled in).
  rcl_interfaces::msg::ParameterDescriptor describe_parameter(const std::string &name) const;

  // Names of the declared parameters, sorted.
  std::vector<std::string> list_parameters() const;

  const std::map<std::string, rclcpp::ParameterValue> &get_parameter_overrides() const;

 private:
  struct ParameterInfo {
    rclcpp::ParameterValue value;
    rcl_interfaces::msg::ParameterDescriptor descriptor;
  };

  const rclcpp::ParameterValue &declare_locked(const std::string &name, rclcpp::ParameterType type,
                                               const rclcpp::ParameterValue &default_value,
                                               rcl_interfaces::msg::ParameterDescriptor descriptor,
                                               bool ignore_override);

  mutable std::mutex mutex_;
  const std::map<std::string, rclcpp::ParameterValue> overrides_;
  std::map<std::string, ParameterInfo> parameters_;
};

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__NODE_PARAMETERS_HPP_
