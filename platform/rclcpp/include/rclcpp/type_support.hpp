// How the layer moves a C++ message to and from the DDS sample of its type.
//
// Each message type provides, in its own namespace (found by argument-
// dependent lookup), a function
//   const rclcpp::TypeSupport& rclcpp_type_support(const Msg*);
// and each service type a function
//   const rclcpp::ServiceTypeSupport& rclcpp_service_type_support(const Srv*);
#ifndef RCLCPP__TYPE_SUPPORT_HPP_
#define RCLCPP__TYPE_SUPPORT_HPP_

#include <cstddef>

struct dds_topic_descriptor;

namespace rclcpp {

struct TypeSupport {
  // The DDS type (idlc descriptor); its type name is the ROS wire name.
  const struct dds_topic_descriptor* descriptor;
  // Fills a zeroed sample of descriptor->m_size bytes from a message. The
  // sample may point into the message, so it is only valid while the
  // message lives unchanged; it is never freed by the layer.
  void (*to_sample)(const void* msg, void* sample);
  // Copies a sample received from DDS into a message.
  void (*from_sample)(const void* sample, void* msg);
};

// Request and reply types of a service. Their samples start with the 16-byte
// request header {uint64 client id, int64 sequence number}.
struct ServiceTypeSupport {
  const TypeSupport* request;
  const TypeSupport* response;
};

template <class MessageT>
const TypeSupport& get_message_type_support() {
  return rclcpp_type_support(static_cast<const MessageT*>(nullptr));
}

template <class ServiceT>
const ServiceTypeSupport& get_service_type_support() {
  return rclcpp_service_type_support(static_cast<const ServiceT*>(nullptr));
}

}  // namespace rclcpp

#endif  // RCLCPP__TYPE_SUPPORT_HPP_
