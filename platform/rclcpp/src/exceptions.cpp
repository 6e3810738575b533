/*
 * Builds the messages of the argument and name-validation exceptions: unknown arguments are listed
 * quoted and comma-separated, and over-long names are cut short before they enter a message.
 */
#include "rclcpp/exceptions.hpp"

#include <utility>

namespace rclcpp {

namespace detail {

// Text of up to 255 characters comes back whole; longer text keeps its first 64 and the full
// length, e.g. 300 characters give those 64 plus "... (300 characters)".
std::string shown_text(const std::string& text) {
  constexpr size_t kWhole = 255;
  constexpr size_t kStart = 64;
  if (text.size() <= kWhole) {
    return text;
  }
  return text.substr(0, kStart) + "... (" + std::to_string(text.size()) + " characters)";
}

}  // namespace detail

namespace exceptions {

namespace {

// Puts "', '" only between items; the caller adds the outer quotes, so an empty list yields ''.
std::string join_quoted(const std::vector<std::string>& args) {
  std::string text;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) {
      text += "', '";
    }
    text += args[i];
  }
  return text;
}

}  // namespace

// The base message is built before the member is initialized, so join_quoted reads the arguments
// before they are moved away.
UnknownROSArgsError::UnknownROSArgsError(std::vector<std::string>&& unknown_ros_args_in)
    : std::runtime_error("found unknown ROS arguments: '" + join_quoted(unknown_ros_args_in) + "'"),
      unknown_ros_args(std::move(unknown_ros_args_in)) {}

NameValidationError::NameValidationError(const std::string& name_type, const std::string& name,
                                         const std::string& reason)
    : std::invalid_argument("invalid " + name_type + " '" + detail::shown_text(name) +
                            "': " + reason) {}

}  // namespace exceptions
}  // namespace rclcpp
