#ifndef RCL_INTERFACES__MSG__PARAMETER_DESCRIPTOR_HPP_
#define RCL_INTERFACES__MSG__PARAMETER_DESCRIPTOR_HPP_

#include <cstdint>
#include <string>

namespace rcl_interfaces {
namespace msg {

// Description of a parameter. A default-constructed descriptor means: no
// texts, writable, and statically typed (the type is fixed at declaration).
struct ParameterDescriptor {
  std::string name;
  uint8_t type = 0;  // an rclcpp::ParameterType value
  std::string description;
  std::string additional_constraints;
  bool read_only = false;
  bool dynamic_typing = false;
};

}  // namespace msg
}  // namespace rcl_interfaces

#endif  // RCL_INTERFACES__MSG__PARAMETER_DESCRIPTOR_HPP_
