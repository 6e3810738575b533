#ifndef RCLCPP__EXCEPTIONS_HPP_
#define RCLCPP__EXCEPTIONS_HPP_

#include <stdexcept>
#include <string>
#include <vector>

namespace rclcpp {

namespace detail {

// Text echoed in an error: a value of many kilobytes is shown by its first
// 64 characters and its length, so the line stays readable.
std::string shown_text(const std::string& text);

}  // namespace detail

namespace exceptions {

// Unknown flags inside a --ros-args section. The text lists every unknown
// argument: "found unknown ROS arguments: '--foo', 'bar'".
class UnknownROSArgsError : public std::runtime_error {
 public:
  explicit UnknownROSArgsError(std::vector<std::string>&& unknown_ros_args_in);

  const std::vector<std::string> unknown_ros_args;
};

// A known ROS flag with a missing or malformed value (-p without name:=value,
// a bad remap rule, an unknown log level, a -p value that is not valid YAML).
class RCLInvalidROSArgsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Any other failure of the command-line layer, e.g. a parameter file that
// cannot be read or does not have the expected layout.
class RCLError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Base of the parameter errors below.
class InvalidParametersException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class InvalidParameterValueException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "parameter '<name>' has invalid type: <message>"
class InvalidParameterTypeException : public std::runtime_error {
 public:
  InvalidParameterTypeException(const std::string& name, const std::string message)
      : std::runtime_error("parameter '" + name + "' has invalid type: " + message) {}
};

// "Statically typed parameter '<name>' must be initialized."
class UninitializedStaticallyTypedParameterException : public std::runtime_error {
 public:
  explicit UninitializedStaticallyTypedParameterException(const std::string& name)
      : std::runtime_error("Statically typed parameter '" + name + "' must be initialized.") {}
};

// Thrown with "parameter '<name>' has already been declared".
class ParameterAlreadyDeclaredException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown with the bare parameter name as text.
class ParameterNotDeclaredException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "parameter '<name>' is not initialized"
class ParameterUninitializedException : public std::runtime_error {
 public:
  explicit ParameterUninitializedException(const std::string& name)
      : std::runtime_error("parameter '" + name + "' is not initialized") {}
};

class ParameterImmutableException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A name ROS 2 refuses when a node, topic or service is made, in one line:
// "invalid <name_type> '<name>': <reason>", a long name shown by its start.
class NameValidationError : public std::invalid_argument {
 public:
  NameValidationError(const std::string& name_type, const std::string& name,
                      const std::string& reason);
};

class InvalidNodeNameError : public NameValidationError {
 public:
  InvalidNodeNameError(const std::string& name, const std::string& reason)
      : NameValidationError("node name", name, reason) {}
};

class InvalidNamespaceError : public NameValidationError {
 public:
  InvalidNamespaceError(const std::string& name, const std::string& reason)
      : NameValidationError("namespace", name, reason) {}
};

class InvalidTopicNameError : public NameValidationError {
 public:
  InvalidTopicNameError(const std::string& name, const std::string& reason)
      : NameValidationError("topic name", name, reason) {}
};

class InvalidServiceNameError : public NameValidationError {
 public:
  InvalidServiceNameError(const std::string& name, const std::string& reason)
      : NameValidationError("service name", name, reason) {}
};

}  // namespace exceptions
}  // namespace rclcpp

#endif  // RCLCPP__EXCEPTIONS_HPP_
