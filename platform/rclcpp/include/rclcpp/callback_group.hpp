// Callback groups: a mutually exclusive group never runs two of its
// callbacks at once; a reentrant group may.
#ifndef RCLCPP__CALLBACK_GROUP_HPP_
#define RCLCPP__CALLBACK_GROUP_HPP_

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "rclcpp/detail/executable.hpp"

namespace rclcpp {

enum class CallbackGroupType { MutuallyExclusive, Reentrant };

class CallbackGroup {
 public:
  using SharedPtr = std::shared_ptr<CallbackGroup>;
  using WeakPtr = std::weak_ptr<CallbackGroup>;

  explicit CallbackGroup(CallbackGroupType group_type,
                         bool automatically_add_to_executor_with_node = true);

  CallbackGroupType type() const { return type_; }
  bool automatically_add_to_executor_with_node() const { return auto_add_; }
  // False while a callback of a mutually exclusive group runs.
  std::atomic_bool& can_be_taken_from() { return can_be_taken_from_; }

  // Registers a timer, subscription or service; the group holds it weakly,
  // its owner keeps it alive.
  void add_executable(const std::shared_ptr<detail::Executable>& e);
  // Appends the live executables, dropping the expired ones.
  void collect_executables(std::vector<std::shared_ptr<detail::Executable>>& out);

 private:
  CallbackGroupType type_;
  bool auto_add_;
  std::atomic_bool can_be_taken_from_{true};
  std::mutex mutex_;
  std::vector<std::weak_ptr<detail::Executable>> executables_;
};

}  // namespace rclcpp

#endif  // RCLCPP__CALLBACK_GROUP_HPP_
