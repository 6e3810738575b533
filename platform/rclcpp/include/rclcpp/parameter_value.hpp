#ifndef RCLCPP__PARAMETER_VALUE_HPP_
#define RCLCPP__PARAMETER_VALUE_HPP_

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace rclcpp {

// Same numbering as rcl_interfaces/msg/ParameterType.
enum ParameterType : uint8_t {
  PARAMETER_NOT_SET = 0,
  PARAMETER_BOOL = 1,
  PARAMETER_INTEGER = 2,
  PARAMETER_DOUBLE = 3,
  PARAMETER_STRING = 4,
  PARAMETER_BYTE_ARRAY = 5,
  PARAMETER_BOOL_ARRAY = 6,
  PARAMETER_INTEGER_ARRAY = 7,
  PARAMETER_DOUBLE_ARRAY = 8,
  PARAMETER_STRING_ARRAY = 9,
};

// "not set", "bool", "integer", "double", "string", "byte_array",
// "bool_array", "integer_array", "double_array", "string_array";
// "unknown type" for anything else.
std::string to_string(ParameterType type);
std::ostream &operator<<(std::ostream &os, ParameterType type);

// Asking a value for a type it does not hold: "expected [integer] got [string]".
class ParameterTypeException : public std::runtime_error {
 public:
  ParameterTypeException(ParameterType expected, ParameterType actual);
};

// One parameter value of one of the ROS parameter types (or none).
// get<T>() maps C++ types onto parameter types the way rclcpp does: bool ->
// bool, every other integral type -> integer (returned as int64_t),
// floating point -> double, anything convertible to std::string -> string,
// std::vector<uint8_t> -> byte array, std::vector<bool> -> bool array,
// vectors of other integral types -> integer array (std::vector<int64_t>),
// vectors of floating point -> double array, std::vector<std::string> ->
// string array. A mismatch throws ParameterTypeException.
class ParameterValue {
 public:
  ParameterValue();
  explicit ParameterValue(bool bool_value);
  explicit ParameterValue(const char *string_value);
  explicit ParameterValue(std::string string_value);
  explicit ParameterValue(std::vector<uint8_t> byte_array_value);
  explicit ParameterValue(std::vector<bool> bool_array_value);
  explicit ParameterValue(std::vector<int64_t> int_array_value);
  explicit ParameterValue(std::vector<double> double_array_value);
  explicit ParameterValue(std::vector<std::string> string_array_value);

  template <typename T,
            typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value,
                                    int>::type = 0>
  explicit ParameterValue(T int_value) : value_(static_cast<int64_t>(int_value)) {}

  template <typename T, typename std::enable_if<std::is_floating_point<T>::value, int>::type = 0>
  explicit ParameterValue(T double_value) : value_(static_cast<double>(double_value)) {}

  template <typename T,
            typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value &&
                                        !std::is_same<T, int64_t>::value &&
                                        !std::is_same<T, uint8_t>::value,
                                    int>::type = 0>
  explicit ParameterValue(const std::vector<T> &int_array_value)
      : value_(std::vector<int64_t>(int_array_value.begin(), int_array_value.end())) {}

  template <typename T,
            typename std::enable_if<
                std::is_floating_point<T>::value && !std::is_same<T, double>::value, int>::type = 0>
  explicit ParameterValue(const std::vector<T> &double_array_value)
      : value_(std::vector<double>(double_array_value.begin(), double_array_value.end())) {}

  ParameterType get_type() const;

  template <typename T>
  decltype(auto) get() const {
    using U = typename std::decay<T>::type;
    if constexpr (std::is_same<U, ParameterValue>::value) {
      return static_cast<const ParameterValue &>(*this);
    } else if constexpr (std::is_same<U, bool>::value) {
      return bool{held<bool>(PARAMETER_BOOL)};
    } else if constexpr (std::is_integral<U>::value) {
      return int64_t{held<int64_t>(PARAMETER_INTEGER)};
    } else if constexpr (std::is_floating_point<U>::value) {
      return double{held<double>(PARAMETER_DOUBLE)};
    } else if constexpr (std::is_convertible<U, std::string>::value) {
      return held<std::string>(PARAMETER_STRING);
    } else if constexpr (std::is_same<U, std::vector<uint8_t>>::value) {
      return held<std::vector<uint8_t>>(PARAMETER_BYTE_ARRAY);
    } else if constexpr (std::is_same<U, std::vector<bool>>::value) {
      return held<std::vector<bool>>(PARAMETER_BOOL_ARRAY);
    } else if constexpr (is_vector_of_integral<U>::value) {
      return held<std::vector<int64_t>>(PARAMETER_INTEGER_ARRAY);
    } else if constexpr (is_vector_of_floating<U>::value) {
      return held<std::vector<double>>(PARAMETER_DOUBLE_ARRAY);
    } else if constexpr (std::is_same<U, std::vector<std::string>>::value) {
      return held<std::vector<std::string>>(PARAMETER_STRING_ARRAY);
    } else {
      static_assert(sizeof(U) == 0, "type not supported by rclcpp::ParameterValue::get");
    }
  }

  bool operator==(const ParameterValue &rhs) const;
  bool operator!=(const ParameterValue &rhs) const;

 private:
  template <typename V>
  struct is_vector_of_integral : std::false_type {};
  template <typename E, typename A>
  struct is_vector_of_integral<std::vector<E, A>>
      : std::integral_constant<bool, std::is_integral<E>::value && !std::is_same<E, bool>::value &&
                                         !std::is_same<E, uint8_t>::value> {};
  template <typename V>
  struct is_vector_of_floating : std::false_type {};
  template <typename E, typename A>
  struct is_vector_of_floating<std::vector<E, A>> : std::is_floating_point<E> {};

  template <typename V>
  const V &held(ParameterType wanted) const {
    if (get_type() != wanted) {
      throw ParameterTypeException(wanted, get_type());
    }
    return std::get<V>(value_);
  }

  // Alternative index == ParameterType.
  std::variant<std::monostate, bool, int64_t, double, std::string, std::vector<uint8_t>,
               std::vector<bool>, std::vector<int64_t>, std::vector<double>,
               std::vector<std::string>>
      value_;
};

// Text form: "not set", "true"/"false", the number, the string itself, or
// "[a, b, c]" for arrays.
std::string to_string(const ParameterValue &value);

}  // namespace rclcpp

#endif  // RCLCPP__PARAMETER_VALUE_HPP_
