// Moves quelvar_protocol messages to and from their idlc-generated DDS
// samples. Outgoing samples point into the message (nothing is copied or
// freed); incoming samples are copied out while on loan.
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "quelvar_protocol/msg/current_failure.hpp"
#include "quelvar_protocol/msg/diagnostic_event.hpp"
#include "quelvar_protocol/msg/exception_handle.hpp"
#include "quelvar_protocol/msg/task_center_fsm_status.hpp"
#include "quelvar_protocol/srv/diagnostic_srv.hpp"
#include "quelvar_protocol_dds.h"

namespace {

using DdsHeader = std_msgs_msg_dds__Header_;

// A ROS string is its bytes plus the final NUL, the wire form of a CDR
// string; c_str() provides exactly that.
void string_to(const std::string& s, dds_sequence_octet& seq) {
  // The sample points at the string's own storage, NUL included, so the string must outlive the
  // sample and stay unchanged until it is written out.
  seq._buffer = reinterpret_cast<uint8_t*>(const_cast<char*>(s.c_str()));
  // Length and maximum both count the final NUL, so "ab" gives 3; embedded NULs are sent too,
  // because the length comes from size(), not from the first NUL.
  seq._length = seq._maximum = static_cast<uint32_t>(s.size() + 1);
  // Marks the buffer as not the sample's own, so releasing the sample leaves the string's storage
  // alone.
  seq._release = false;
}

// Drops the final NUL; every other byte, NULs included, is kept.
std::string string_from(const dds_sequence_octet& seq) {
  uint32_t n = seq._length;
  // Only one final NUL is taken off: a sample "a\0\0" of length 3 gives the 2-byte "a\0", and a
  // length of 0 gives an empty string.
  if (n > 0 && seq._buffer[n - 1] == 0) --n;
  return std::string(reinterpret_cast<const char*>(seq._buffer), n);
}

// Copies the stamp as it stands, with no carrying of nanoseconds into seconds, and lends the frame
// id the way string_to does.
void header_to(const std_msgs::msg::Header& h, DdsHeader& d) {
  d.stamp.sec = h.stamp.sec;
  d.stamp.nanosec = h.stamp.nanosec;
  string_to(h.frame_id, d.frame_id);
}

// Copies everything out, so the message keeps no pointer into the received sample.
void header_from(const DdsHeader& d, std_msgs::msg::Header& h) {
  h.stamp.sec = d.stamp.sec;
  h.stamp.nanosec = d.stamp.nanosec;
  h.frame_id = string_from(d.frame_id);
}

// Declared only: each message and sample pair gets its own specialization below, and make for any
// other pair fails to compile.
template <class Msg, class Sample>
struct Convert;

template <>
struct Convert<quelvar_protocol::msg::DiagnosticEvent, quelvar_protocol_msg_dds__DiagnosticEvent_> {
  static void to(const quelvar_protocol::msg::DiagnosticEvent& m,
                 quelvar_protocol_msg_dds__DiagnosticEvent_& s) {
    header_to(m.header, s.header);
    s.event_id = m.event_id;
    s.status = m.status;
    // Borrowed, so the event's msg must stay alive until the sample has been written.
    string_to(m.msg, s.msg);
  }
  static void from(const quelvar_protocol_msg_dds__DiagnosticEvent_& s,
                   quelvar_protocol::msg::DiagnosticEvent& m) {
    header_from(s.header, m.header);
    m.event_id = s.event_id;
    m.status = s.status;
    m.msg = string_from(s.msg);
  }
};

template <>
struct Convert<quelvar_protocol::msg::TaskCenterFsmStatus,
               quelvar_protocol_msg_dds__TaskCenterFsmStatus_> {
  static void to(const quelvar_protocol::msg::TaskCenterFsmStatus& m,
                 quelvar_protocol_msg_dds__TaskCenterFsmStatus_& s) {
    header_to(m.header, s.header);
    s.fsm_status = m.fsm_status;
    s.fsm_sub_status = m.fsm_sub_status;
  }
  static void from(const quelvar_protocol_msg_dds__TaskCenterFsmStatus_& s,
                   quelvar_protocol::msg::TaskCenterFsmStatus& m) {
    header_from(s.header, m.header);
    m.fsm_status = s.fsm_status;
    m.fsm_sub_status = s.fsm_sub_status;
  }
};

template <>
struct Convert<quelvar_protocol::msg::ExceptionHandle, quelvar_protocol_msg_dds__ExceptionHandle_> {
  static void to(const quelvar_protocol::msg::ExceptionHandle& m,
                 quelvar_protocol_msg_dds__ExceptionHandle_& s) {
    header_to(m.header, s.header);
    s.event_id = m.event_id;
  }
  static void from(const quelvar_protocol_msg_dds__ExceptionHandle_& s,
                   quelvar_protocol::msg::ExceptionHandle& m) {
    header_from(s.header, m.header);
    m.event_id = s.event_id;
  }
};

template <>
struct Convert<quelvar_protocol::msg::CurrentFailure, quelvar_protocol_msg_dds__CurrentFailure_> {
  static void to(const quelvar_protocol::msg::CurrentFailure& m,
                 quelvar_protocol_msg_dds__CurrentFailure_& s) {
    header_to(m.header, s.header);
    // The sample borrows the vector's array; an empty vector gives length 0, whatever data()
    // returns.
    s.event_ids._buffer = const_cast<int32_t*>(m.event_ids.data());
    s.event_ids._length = s.event_ids._maximum = static_cast<uint32_t>(m.event_ids.size());
    s.event_ids._release = false;
  }
  static void from(const quelvar_protocol_msg_dds__CurrentFailure_& s,
                   quelvar_protocol::msg::CurrentFailure& m) {
    header_from(s.header, m.header);
    // Copies exactly _length ids out of the received sample; a length of 0 leaves the vector
    // empty.
    m.event_ids.assign(s.event_ids._buffer, s.event_ids._buffer + s.event_ids._length);
  }
};

// Service samples begin with the request header, which the layer fills.
static_assert(offsetof(quelvar_protocol_srv_dds__DiagnosticSrv_Request_, client_id) == 0,
              "header at offset 0");
// These checks stop the build unless the generated samples begin with client_id at 0 and
// sequence_number at 8, the header the layer fills; the converters below write only the fields
// after it.
static_assert(offsetof(quelvar_protocol_srv_dds__DiagnosticSrv_Request_, sequence_number) == 8,
              "header layout");
static_assert(offsetof(quelvar_protocol_srv_dds__DiagnosticSrv_Response_, client_id) == 0,
              "header at offset 0");
static_assert(offsetof(quelvar_protocol_srv_dds__DiagnosticSrv_Response_, sequence_number) == 8,
              "header layout");

template <>
struct Convert<quelvar_protocol::srv::DiagnosticSrv_Request,
               quelvar_protocol_srv_dds__DiagnosticSrv_Request_> {
  static void to(const quelvar_protocol::srv::DiagnosticSrv_Request& m,
                 quelvar_protocol_srv_dds__DiagnosticSrv_Request_& s) {
    // Only the request field is copied; client_id and sequence_number are left to the layer.
    s.request = m.request;
  }
  static void from(const quelvar_protocol_srv_dds__DiagnosticSrv_Request_& s,
                   quelvar_protocol::srv::DiagnosticSrv_Request& m) {
    m.request = s.request;
  }
};

template <>
struct Convert<quelvar_protocol::srv::DiagnosticSrv_Response,
               quelvar_protocol_srv_dds__DiagnosticSrv_Response_> {
  static void to(const quelvar_protocol::srv::DiagnosticSrv_Response& m,
                 quelvar_protocol_srv_dds__DiagnosticSrv_Response_& s) {
    s.status = m.status;
    // Lends data with its final NUL; any embedded NULs are sent as well, because the length is the
    // string's size.
    string_to(m.data, s.data);
  }
  static void from(const quelvar_protocol_srv_dds__DiagnosticSrv_Response_& s,
                   quelvar_protocol::srv::DiagnosticSrv_Response& m) {
    m.status = s.status;
    m.data = string_from(s.data);
  }
};

// One TypeSupport per Msg and Sample pair, made on the first call, since a function-local static
// is initialised once even across threads; desc is read only then.
template <class Msg, class Sample>
const rclcpp::TypeSupport& make(const dds_topic_descriptor_t& desc) {
  // Holds the descriptor and two converters: the first takes a message and fills a sample, the
  // second takes a sample and fills a message.
  static const rclcpp::TypeSupport ts{
      &desc,
      [](const void* msg, void* sample) {
        // The void pointers are cast without a check, so callers must pass a Msg and a Sample of
        // this exact pair.
        Convert<Msg, Sample>::to(*static_cast<const Msg*>(msg), *static_cast<Sample*>(sample));
      },
      [](const void* sample, void* msg) {
        Convert<Msg, Sample>::from(*static_cast<const Sample*>(sample), *static_cast<Msg*>(msg));
      }};
  return ts;
}

}  // namespace

namespace quelvar_protocol {
namespace msg {

// The pointer argument only selects this overload and is never read, so a null pointer of the type
// is enough.
const rclcpp::TypeSupport& rclcpp_type_support(const DiagnosticEvent*) {
  return make<DiagnosticEvent, quelvar_protocol_msg_dds__DiagnosticEvent_>(
      quelvar_protocol_msg_dds__DiagnosticEvent__desc);
}

const rclcpp::TypeSupport& rclcpp_type_support(const TaskCenterFsmStatus*) {
  return make<TaskCenterFsmStatus, quelvar_protocol_msg_dds__TaskCenterFsmStatus_>(
      quelvar_protocol_msg_dds__TaskCenterFsmStatus__desc);
}

const rclcpp::TypeSupport& rclcpp_type_support(const ExceptionHandle*) {
  return make<ExceptionHandle, quelvar_protocol_msg_dds__ExceptionHandle_>(
      quelvar_protocol_msg_dds__ExceptionHandle__desc);
}

const rclcpp::TypeSupport& rclcpp_type_support(const CurrentFailure*) {
  return make<CurrentFailure, quelvar_protocol_msg_dds__CurrentFailure_>(
      quelvar_protocol_msg_dds__CurrentFailure__desc);
}

}  // namespace msg

namespace srv {

const rclcpp::ServiceTypeSupport& rclcpp_service_type_support(const DiagnosticSrv*) {
  // Built once; it keeps the addresses of the two static type supports that make returns, which
  // stay valid for the program's life.
  static const rclcpp::ServiceTypeSupport ts{
      &make<DiagnosticSrv_Request, quelvar_protocol_srv_dds__DiagnosticSrv_Request_>(
          quelvar_protocol_srv_dds__DiagnosticSrv_Request__desc),
      &make<DiagnosticSrv_Response, quelvar_protocol_srv_dds__DiagnosticSrv_Response_>(
          quelvar_protocol_srv_dds__DiagnosticSrv_Response__desc)};
  return ts;
}

}  // namespace srv
}  // namespace quelvar_protocol
