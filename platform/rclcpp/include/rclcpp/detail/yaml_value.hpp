#ifndef RCLCPP__DETAIL__YAML_VALUE_HPP_
#define RCLCPP__DETAIL__YAML_VALUE_HPP_

#include <stdexcept>
#include <string>

#include "rclcpp/parameter_value.hpp"

namespace rclcpp {
namespace detail {

// A YAML value that cannot become a parameter value. what() is only the
// reason; callers add which parameter and where.
class YamlValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Types one YAML scalar as rcl does:
// - quoted: always a string;
// - y/yes/true/on, n/no/false/off in any letter case: bool;
// - a whole strtoll base-0 match (12, -3, 0x10, 010): integer;
// - .nan/.inf/+.inf/-.inf forms or a whole strtod match: double;
// - anything else: string.
// An overflowing integer falls through to double, an overflowing double to
// string. An empty unquoted scalar has no value and throws YamlValueError.
ParameterValue typed_scalar(const std::string& text, bool quoted);

// Parses the YAML text of a -p value: a scalar, or a flow/block sequence of
// scalars of one type ([1,2] integer array, [1.0,2.0] double array,
// [true,false] bool array, [a,"b"] string array). An empty sequence gives a
// value that is not set (meaning "no value"). Mixed sequences, nested
// sequences, maps and malformed YAML throw YamlValueError.
ParameterValue parse_yaml_value(const std::string& yaml_text);

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__YAML_VALUE_HPP_
