/*
 * Parameter pairs a name with a ParameterValue and forwards type queries and typed reads to that
 * value. Equality needs both name and value to match. The stream operator writes one JSON-style
 * object built by _to_json_dict_entry.
 */
#include "rclcpp/parameter.hpp"

namespace rclcpp {

Parameter::Parameter() = default;

Parameter::Parameter(const std::string& name) : name_(name) {}

Parameter::Parameter(const std::string& name, const ParameterValue& value)
    : name_(name), value_(value) {}

bool Parameter::operator==(const Parameter& rhs) const {
  return name_ == rhs.name_ && value_ == rhs.value_;
}

bool Parameter::operator!=(const Parameter& rhs) const { return !(*this == rhs); }

ParameterType Parameter::get_type() const { return value_.get_type(); }
std::string Parameter::get_type_name() const { return to_string(value_.get_type()); }
const std::string& Parameter::get_name() const { return name_; }
const ParameterValue& Parameter::get_parameter_value() const { return value_; }

// Each as_* call forwards to ParameterValue::get<T>; the references returned point into this
// Parameter's value_ and stay valid only while it lives.
bool Parameter::as_bool() const { return value_.get<bool>(); }
int64_t Parameter::as_int() const { return value_.get<int64_t>(); }
double Parameter::as_double() const { return value_.get<double>(); }
const std::string& Parameter::as_string() const { return value_.get<std::string>(); }

const std::vector<uint8_t>& Parameter::as_byte_array() const {
  return value_.get<std::vector<uint8_t>>();
}

const std::vector<bool>& Parameter::as_bool_array() const {
  return value_.get<std::vector<bool>>();
}

const std::vector<int64_t>& Parameter::as_integer_array() const {
  return value_.get<std::vector<int64_t>>();
}

const std::vector<double>& Parameter::as_double_array() const {
  return value_.get<std::vector<double>>();
}

const std::vector<std::string>& Parameter::as_string_array() const {
  return value_.get<std::vector<std::string>>();
}

std::string Parameter::value_to_string() const { return to_string(value_); }

// Example: name "rate" holding integer 10 gives "rate": {"type": "integer", "value": "10"}; the
// value is always quoted, whatever its type.
std::string _to_json_dict_entry(const Parameter& param) {
  return "\"" + param.get_name() + "\": {\"type\": \"" + param.get_type_name() +
         "\", \"value\": \"" + param.value_to_string() + "\"}";
}

// Wraps the entry in braces, e.g. {"rate": {"type": "integer", "value": "10"}}.
std::ostream& operator<<(std::ostream& os, const Parameter& pv) {
  return os << "{" << _to_json_dict_entry(pv) << "}";
}

}  // namespace rclcpp
