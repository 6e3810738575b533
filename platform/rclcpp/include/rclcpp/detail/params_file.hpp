#ifndef RCLCPP__DETAIL__PARAMS_FILE_HPP_
#define RCLCPP__DETAIL__PARAMS_FILE_HPP_

#include <string>
#include <vector>

#include "rclcpp/detail/arguments.hpp"

namespace rclcpp {
namespace detail {

// Reads a ROS parameter file:
//   <node>:              # "name", "/name", "/ns/name", "/**", "/*", or
//     ros__parameters:   # nested namespace keys ("ns: {name: {ros__parameters: ...}}")
//       a: 1
//       group: {b: 2}    # nested maps give dotted names: "group.b"
// Values are typed as typed_scalar() / parse_yaml_value() do; an empty
// sequence gives no entry. Entries come out in file order.
// Throws exceptions::RCLError with one line naming the file, the line and the
// reason (unreadable file, bad YAML, wrong layout, bad value).
std::vector<ParameterOverride> parse_params_file(const std::string& path);

// The same for YAML text already in memory; `source_name` names it in errors
// and in ParameterOverride::source.
std::vector<ParameterOverride> parse_params_yaml(const std::string& content,
                                                 const std::string& source_name);

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__PARAMS_FILE_HPP_
