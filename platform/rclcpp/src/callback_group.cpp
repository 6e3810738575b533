/*
 * Holds a callback group's executables as weak references under one mutex, and hands out the live
 * ones while dropping expired entries.
 */
#include "rclcpp/callback_group.hpp"

namespace rclcpp {

CallbackGroup::CallbackGroup(CallbackGroupType group_type,
                             bool automatically_add_to_executor_with_node)
    : type_(group_type), auto_add_(automatically_add_to_executor_with_node) {}

void CallbackGroup::add_executable(const std::shared_ptr<detail::Executable>& e) {
  std::lock_guard<std::mutex> lock(mutex_);
  executables_.push_back(e);
}

void CallbackGroup::collect_executables(std::vector<std::shared_ptr<detail::Executable>>& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Compacts in place, keeping order: with three entries and the middle one expired, out gains two
  // and executables_ shrinks to two.
  size_t kept = 0;
  for (size_t i = 0; i < executables_.size(); ++i) {
    if (auto e = executables_[i].lock()) {
      out.push_back(std::move(e));
      executables_[kept++] = executables_[i];
    }
  }
  executables_.resize(kept);
}

}  // namespace rclcpp
