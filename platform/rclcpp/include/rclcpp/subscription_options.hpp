#ifndef RCLCPP__SUBSCRIPTION_OPTIONS_HPP_
#define RCLCPP__SUBSCRIPTION_OPTIONS_HPP_

#include <memory>

#include "rclcpp/callback_group.hpp"

namespace rclcpp {

// Options of a subscription; the callback group decides which group its
// callback runs in (the node's default group when empty).
template <class Allocator = std::allocator<void>>
struct SubscriptionOptionsWithAllocator {
  CallbackGroup::SharedPtr callback_group;
};
using SubscriptionOptions = SubscriptionOptionsWithAllocator<std::allocator<void>>;

}  // namespace rclcpp

#endif  // RCLCPP__SUBSCRIPTION_OPTIONS_HPP_
