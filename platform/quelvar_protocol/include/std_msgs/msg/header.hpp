// std_msgs/Header: a time stamp and a frame id.
#ifndef STD_MSGS__MSG__HEADER_HPP_
#define STD_MSGS__MSG__HEADER_HPP_

#include <memory>
#include <string>

#include "builtin_interfaces/msg/time.hpp"

namespace std_msgs {
namespace msg {

struct Header {
  using SharedPtr = std::shared_ptr<Header>;
  using ConstSharedPtr = std::shared_ptr<const Header>;
  using UniquePtr = std::unique_ptr<Header>;

  builtin_interfaces::msg::Time stamp;
  std::string frame_id;

  bool operator==(const Header& o) const { return stamp == o.stamp && frame_id == o.frame_id; }
  bool operator!=(const Header& o) const { return !(*this == o); }
};

}  // namespace msg
}  // namespace std_msgs

#endif  // STD_MSGS__MSG__HEADER_HPP_
