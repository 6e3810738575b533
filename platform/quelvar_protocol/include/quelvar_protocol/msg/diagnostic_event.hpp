// quelvar_protocol/DiagnosticEvent (see msg/DiagnosticEvent.msg).
#ifndef QUELVAR_PROTOCOL__MSG__DIAGNOSTIC_EVENT_HPP_
#define QUELVAR_PROTOCOL__MSG__DIAGNOSTIC_EVENT_HPP_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rclcpp/type_support.hpp"
#include "std_msgs/msg/header.hpp"

namespace quelvar_protocol {
namespace msg {

// One stamped event: an id, an int32 status and a text, each carried field by field to and from
// its DDS sample.
struct DiagnosticEvent {
  using SharedPtr = std::shared_ptr<DiagnosticEvent>;
  using ConstSharedPtr = std::shared_ptr<const DiagnosticEvent>;
  using WeakPtr = std::weak_ptr<DiagnosticEvent>;
  using UniquePtr = std::unique_ptr<DiagnosticEvent>;

  std_msgs::msg::Header header;
  int32_t event_id = 0;
  int32_t status = 0;
  // Sent as its bytes plus a final NUL, and on receipt one final NUL is dropped, so a text that
  // ends in its own NUL keeps it: "a\0" arrives as "a\0".
  std::string msg;

  bool operator==(const DiagnosticEvent& o) const {
    return header == o.header && event_id == o.event_id && status == o.status && msg == o.msg;
  }
  bool operator!=(const DiagnosticEvent& o) const { return !(*this == o); }
};

const rclcpp::TypeSupport& rclcpp_type_support(const DiagnosticEvent*);

}  // namespace msg
}  // namespace quelvar_protocol

#endif  // QUELVAR_PROTOCOL__MSG__DIAGNOSTIC_EVENT_HPP_
