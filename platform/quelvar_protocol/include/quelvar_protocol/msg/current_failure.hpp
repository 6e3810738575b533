// quelvar_protocol/CurrentFailure (see msg/CurrentFailure.msg).
#ifndef QUELVAR_PROTOCOL__MSG__CURRENT_FAILURE_HPP_
#define QUELVAR_PROTOCOL__MSG__CURRENT_FAILURE_HPP_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rclcpp/type_support.hpp"
#include "std_msgs/msg/header.hpp"

namespace quelvar_protocol {
namespace msg {

// A stamped list of event ids, carried to and from its DDS sample by the converters in
// type_support.cpp, which on sending hand the sample the vector's own buffer.
struct CurrentFailure {
  using SharedPtr = std::shared_ptr<CurrentFailure>;
  using ConstSharedPtr = std::shared_ptr<const CurrentFailure>;
  using WeakPtr = std::weak_ptr<CurrentFailure>;
  using UniquePtr = std::unique_ptr<CurrentFailure>;

  std_msgs::msg::Header header;
  // Sent without a copy, so the vector must neither change nor be freed while its sample is in
  // use; received ids are copied out.
  std::vector<int32_t> event_ids;

  bool operator==(const CurrentFailure& o) const {
    return header == o.header && event_ids == o.event_ids;
  }
  bool operator!=(const CurrentFailure& o) const { return !(*this == o); }
};

const rclcpp::TypeSupport& rclcpp_type_support(const CurrentFailure*);

}  // namespace msg
}  // namespace quelvar_protocol

#endif  // QUELVAR_PROTOCOL__MSG__CURRENT_FAILURE_HPP_
