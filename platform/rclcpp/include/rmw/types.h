// Middleware-level types that rclcpp's public API exposes.
#ifndef RMW__TYPES_H_
#define RMW__TYPES_H_

#include <cstddef>
#include <cstdint>

enum rmw_qos_history_policy_t {
  RMW_QOS_POLICY_HISTORY_SYSTEM_DEFAULT,
  RMW_QOS_POLICY_HISTORY_KEEP_LAST,
  RMW_QOS_POLICY_HISTORY_KEEP_ALL,
  RMW_QOS_POLICY_HISTORY_UNKNOWN
};

enum rmw_qos_reliability_policy_t {
  RMW_QOS_POLICY_RELIABILITY_SYSTEM_DEFAULT,
  RMW_QOS_POLICY_RELIABILITY_RELIABLE,
  RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT,
  RMW_QOS_POLICY_RELIABILITY_UNKNOWN
};

enum rmw_qos_durability_policy_t {
  RMW_QOS_POLICY_DURABILITY_SYSTEM_DEFAULT,
  RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL,
  RMW_QOS_POLICY_DURABILITY_VOLATILE,
  RMW_QOS_POLICY_DURABILITY_UNKNOWN
};

// A depth of 0 asks for the middleware's default depth.
#define RMW_QOS_POLICY_DEPTH_SYSTEM_DEFAULT 0

// The subset of the QoS profile this layer maps onto DDS.
struct rmw_qos_profile_t {
  rmw_qos_history_policy_t history;
  size_t depth;
  rmw_qos_reliability_policy_t reliability;
  rmw_qos_durability_policy_t durability;
};

// Identity of one service request: the client's id (8 bytes, rest zero)
// and the client's sequence number.
struct rmw_request_id_t {
  int8_t writer_guid[16];
  int64_t sequence_number;
};

// Nanoseconds since the epoch.
typedef int64_t rmw_time_point_value_t;

// The subset of a taken message's information this layer fills.
struct rmw_message_info_t {
  rmw_time_point_value_t source_timestamp;  // when the publisher wrote it
  bool from_intra_process;                  // always false: every message crosses DDS
};

#endif  // RMW__TYPES_H_
