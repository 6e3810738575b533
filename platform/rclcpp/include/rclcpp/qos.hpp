// Quality of service settings of publishers, subscriptions and services.
#ifndef RCLCPP__QOS_HPP_
#define RCLCPP__QOS_HPP_

#include <cstddef>

#include "rmw/qos_profiles.h"
#include "rmw/types.h"

namespace rclcpp {

// How a QoS starts its history: keep last N or keep all.
struct QoSInitialization {
  rmw_qos_history_policy_t history_policy;
  size_t depth;
  QoSInitialization(rmw_qos_history_policy_t policy, size_t d) : history_policy(policy), depth(d) {}
};

// Keep the last `depth` samples. A depth of 0 means the middleware default.
struct KeepLast : public QoSInitialization {
  explicit KeepLast(size_t depth, bool print_depth_warning = true);
};

struct KeepAll : public QoSInitialization {
  KeepAll() : QoSInitialization(RMW_QOS_POLICY_HISTORY_KEEP_ALL, 0) {}
};

// A QoS profile; starts from the ROS 2 default profile (reliable, volatile).
class QoS {
 public:
  explicit QoS(const QoSInitialization& init,
               const rmw_qos_profile_t& initial_profile = rmw_qos_profile_default)
      : profile_(initial_profile) {
    profile_.history = init.history_policy;
    profile_.depth = init.depth;
  }
  // Implicit on purpose: rclcpp lets a plain depth stand for KeepLast(depth).
  QoS(size_t history_depth) : QoS(KeepLast(history_depth)) {}  // NOLINT

  rmw_qos_profile_t& get_rmw_qos_profile() { return profile_; }
  const rmw_qos_profile_t& get_rmw_qos_profile() const { return profile_; }

  QoS& keep_last(size_t depth) {
    profile_.history = RMW_QOS_POLICY_HISTORY_KEEP_LAST;
    profile_.depth = depth;
    return *this;
  }
  QoS& keep_all() {
    profile_.history = RMW_QOS_POLICY_HISTORY_KEEP_ALL;
    profile_.depth = 0;
    return *this;
  }
  QoS& reliable() {
    profile_.reliability = RMW_QOS_POLICY_RELIABILITY_RELIABLE;
    return *this;
  }
  QoS& best_effort() {
    profile_.reliability = RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT;
    return *this;
  }
  QoS& durability_volatile() {
    profile_.durability = RMW_QOS_POLICY_DURABILITY_VOLATILE;
    return *this;
  }
  QoS& transient_local() {
    profile_.durability = RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL;
    return *this;
  }

  size_t depth() const { return profile_.depth; }

 private:
  rmw_qos_profile_t profile_;
};

class ServicesQoS : public QoS {
 public:
  ServicesQoS()
      : QoS(KeepLast(rmw_qos_profile_services_default.depth), rmw_qos_profile_services_default) {}
};

class SystemDefaultsQoS : public QoS {
 public:
  SystemDefaultsQoS()
      : QoS(QoSInitialization(RMW_QOS_POLICY_HISTORY_SYSTEM_DEFAULT, 0),
            rmw_qos_profile_system_default) {}
};

}  // namespace rclcpp

#endif  // RCLCPP__QOS_HPP_
