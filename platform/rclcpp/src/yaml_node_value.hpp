#ifndef RCLCPP_SRC__YAML_NODE_VALUE_HPP_
#define RCLCPP_SRC__YAML_NODE_VALUE_HPP_

#include <string>

#include <yaml-cpp/yaml.h>

#include "rclcpp/parameter_value.hpp"

namespace rclcpp {
namespace detail {

// Converts a parsed YAML scalar or sequence into a parameter value with the
// typing of typed_scalar(). `source_text` is the text the node was parsed
// from: yaml-cpp folds "~", "null" and an empty value into one null node, and
// only the source tells them apart (rcl reads "~" and "null" as strings).
// Throws YamlValueError.
ParameterValue yaml_node_to_parameter_value(const YAML::Node& node, const std::string& source_text);

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP_SRC__YAML_NODE_VALUE_HPP_
