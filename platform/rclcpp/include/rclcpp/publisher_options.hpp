#ifndef RCLCPP__PUBLISHER_OPTIONS_HPP_
#define RCLCPP__PUBLISHER_OPTIONS_HPP_

#include <memory>

#include "rclcpp/callback_group.hpp"

namespace rclcpp {

// Options of a publisher; only the callback group is used by this layer.
template <class Allocator = std::allocator<void>>
struct PublisherOptionsWithAllocator {
  CallbackGroup::SharedPtr callback_group;
};
using PublisherOptions = PublisherOptionsWithAllocator<std::allocator<void>>;

}  // namespace rclcpp

#endif  // RCLCPP__PUBLISHER_OPTIONS_HPP_
