#include "rclcpp/exceptions.hpp"

#include <utility>

namespace rclcpp {
namespace exceptions {

namespace {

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

UnknownROSArgsError::UnknownROSArgsError(std::vector<std::string>&& unknown_ros_args_in)
    : std::runtime_error("found unknown ROS arguments: '" + join_quoted(unknown_ros_args_in) + "'"),
      unknown_ros_args(std::move(unknown_ros_args_in)) {}

}  // namespace exceptions
}  // namespace rclcpp
