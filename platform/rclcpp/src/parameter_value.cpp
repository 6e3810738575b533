/*
 * Holds a parameter value in a std::variant whose alternative index equals its ParameterType, so
 * the type is read straight from the index. Each constructor places its value at the matching
 * index with std::in_place_index. The two to_string overloads render type names and values, and
 * arrays go through array_text with a per-element formatter.
 */
#include "rclcpp/parameter_value.hpp"

#include <cstdio>
#include <sstream>
#include <utility>

namespace rclcpp {

// Every enumerator has a case and there is no default, so only a value outside the enum reaches
// "unknown type".
std::string to_string(ParameterType type) {
  switch (type) {
    case PARAMETER_NOT_SET:
      return "not set";
    case PARAMETER_BOOL:
      return "bool";
    case PARAMETER_INTEGER:
      return "integer";
    case PARAMETER_DOUBLE:
      return "double";
    case PARAMETER_STRING:
      return "string";
    case PARAMETER_BYTE_ARRAY:
      return "byte_array";
    case PARAMETER_BOOL_ARRAY:
      return "bool_array";
    case PARAMETER_INTEGER_ARRAY:
      return "integer_array";
    case PARAMETER_DOUBLE_ARRAY:
      return "double_array";
    case PARAMETER_STRING_ARRAY:
      return "string_array";
  }
  return "unknown type";
}

std::ostream& operator<<(std::ostream& os, ParameterType type) { return os << to_string(type); }

// Example: expected integer, actual string gives "expected [integer] got [string]".
ParameterTypeException::ParameterTypeException(ParameterType expected, ParameterType actual)
    : std::runtime_error("expected [" + to_string(expected) + "] got [" + to_string(actual) + "]") {
}

ParameterValue::ParameterValue() = default;

ParameterValue::ParameterValue(bool bool_value)
    : value_(std::in_place_index<PARAMETER_BOOL>, bool_value) {}

// Without this overload a string literal would bind to the bool constructor, because
// pointer-to-bool is a standard conversion and beats the user-defined conversion to std::string.
ParameterValue::ParameterValue(const char* string_value)
    : value_(std::in_place_index<PARAMETER_STRING>, string_value) {}

ParameterValue::ParameterValue(std::string string_value)
    : value_(std::in_place_index<PARAMETER_STRING>, std::move(string_value)) {}

ParameterValue::ParameterValue(std::vector<uint8_t> byte_array_value)
    : value_(std::in_place_index<PARAMETER_BYTE_ARRAY>, std::move(byte_array_value)) {}

ParameterValue::ParameterValue(std::vector<bool> bool_array_value)
    : value_(std::in_place_index<PARAMETER_BOOL_ARRAY>, std::move(bool_array_value)) {}

ParameterValue::ParameterValue(std::vector<int64_t> int_array_value)
    : value_(std::in_place_index<PARAMETER_INTEGER_ARRAY>, std::move(int_array_value)) {}

ParameterValue::ParameterValue(std::vector<double> double_array_value)
    : value_(std::in_place_index<PARAMETER_DOUBLE_ARRAY>, std::move(double_array_value)) {}

ParameterValue::ParameterValue(std::vector<std::string> string_array_value)
    : value_(std::in_place_index<PARAMETER_STRING_ARRAY>, std::move(string_array_value)) {}

// Correct only while each constructor places its value at the index equal to its ParameterType.
ParameterType ParameterValue::get_type() const {
  return static_cast<ParameterType>(value_.index());
}

// Variant equality fails when the indices differ, so integer 1 and double 1.0 compare unequal.
bool ParameterValue::operator==(const ParameterValue& rhs) const { return value_ == rhs.value_; }

bool ParameterValue::operator!=(const ParameterValue& rhs) const { return !(*this == rhs); }

namespace {

// Uses the stream's default precision of six significant digits, e.g. 3.14159265 becomes "3.14159"
// and 1e20 becomes "1e+20".
std::string double_text(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Joins the formatted elements with ", " inside brackets, e.g. {1, 2, 3} gives "[1, 2, 3]" and an
// empty container gives "[]".
template <typename V, typename F>
std::string array_text(const V& values, F element_text) {
  std::string text = "[";
  bool first = true;
  for (const auto& element : values) {
    if (!first) {
      text += ", ";
    }
    first = false;
    text += element_text(element);
  }
  return text + "]";
}

}  // namespace

// Strings are returned as they are, with no quotes, so the string "5" and the integer 5 print
// alike.
std::string to_string(const ParameterValue& value) {
  switch (value.get_type()) {
    case PARAMETER_NOT_SET:
      return "not set";
    case PARAMETER_BOOL:
      return value.get<bool>() ? "true" : "false";
    case PARAMETER_INTEGER:
      return std::to_string(value.get<int64_t>());
    case PARAMETER_DOUBLE:
      return double_text(value.get<double>());
    case PARAMETER_STRING:
      return value.get<std::string>();
    case PARAMETER_BYTE_ARRAY:
      // Each byte becomes two lowercase hex digits, e.g. {10, 255} gives "[0x0a, 0xff]"; "0xff"
      // plus its terminator fits the 8-char buffer.
      return array_text(value.get<std::vector<uint8_t>>(), [](uint8_t b) {
        char hex[8];
        std::snprintf(hex, sizeof(hex), "0x%02x", b);
        return std::string(hex);
      });
    case PARAMETER_BOOL_ARRAY:
      return array_text(value.get<std::vector<bool>>(),
                        [](bool b) { return std::string(b ? "true" : "false"); });
    case PARAMETER_INTEGER_ARRAY:
      return array_text(value.get<std::vector<int64_t>>(),
                        [](int64_t i) { return std::to_string(i); });
    case PARAMETER_DOUBLE_ARRAY:
      // Array elements reuse double_text, so they format exactly like a scalar double.
      return array_text(value.get<std::vector<double>>(), double_text);
    case PARAMETER_STRING_ARRAY:
      return array_text(value.get<std::vector<std::string>>(),
                        [](const std::string& s) { return s; });
  }
  return "unknown type";
}

}  // namespace rclcpp
