#include "rclcpp/executor.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <thread>

#include "rclcpp/node.hpp"
#include "rclcpp/timer.hpp"

namespace rclcpp {

// ------------------------------------------------------------- wake-ups

namespace {

// Every executor alive, so that data callbacks and new entities can wake
// them. Never destroyed: middleware threads may call in during exit.
struct Registry {
  std::mutex mutex;
  std::vector<Executor*> executors;
};

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

}  // namespace

namespace detail {

void notify_executors(bool all_threads) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (Executor* e : r.executors) e->wake(all_threads);
}

}  // namespace detail

// -------------------------------------------------------------- executor

struct Executor::Ready {
  CallbackGroup::SharedPtr group;
  std::shared_ptr<detail::Executable> executable;
  std::shared_ptr<void> work;
};

Executor::Executor(const ExecutorOptions& options)
    : context_(options.context ? options.context : contexts::get_global_default_context()),
      timed_waiter_deadline_(kNoDeadline) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.executors.push_back(this);
}

Executor::~Executor() {
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.executors.erase(std::remove(r.executors.begin(), r.executors.end(), this), r.executors.end());
  }
  std::lock_guard<std::mutex> lock(nodes_mutex_);
  for (auto& weak : nodes_) {
    if (auto n = weak.lock()) n->get_associated_with_executor_atomic().store(false);
  }
}

void Executor::add_node(const node_interfaces::NodeBaseInterface::SharedPtr& node, bool notify) {
  if (!node) throw std::invalid_argument("cannot add a null node to an executor");
  if (node->get_associated_with_executor_atomic().exchange(true)) {
    throw std::runtime_error(std::string("Node '") + node->get_fully_qualified_name() +
                             "' has already been added to an executor.");
  }
  {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    nodes_.push_back(node);
  }
  if (notify) wake(true);
}

void Executor::add_node(const std::shared_ptr<Node>& node, bool notify) {
  if (!node) throw std::invalid_argument("cannot add a null node to an executor");
  add_node(node->get_node_base_interface(), notify);
}

void Executor::remove_node(const node_interfaces::NodeBaseInterface::SharedPtr& node, bool notify) {
  if (!node) return;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
      if (it->lock() == node) {
        nodes_.erase(it);
        found = true;
        break;
      }
    }
  }
  if (found) node->get_associated_with_executor_atomic().store(false);
  if (notify) wake(true);
}

void Executor::remove_node(const std::shared_ptr<Node>& node, bool notify) {
  if (node) remove_node(node->get_node_base_interface(), notify);
}

void Executor::cancel() {
  canceled_.store(true);
  wake(true);
}

void Executor::wake(bool all) {
  std::lock_guard<std::mutex> lock(wait_mutex_);
  ++wake_generation_;
  if (all) {
    wait_cv_.notify_all();
  } else {
    wait_cv_.notify_one();
  }
}

bool Executor::keep_spinning() const { return !canceled_.load() && context_->is_valid(); }

bool Executor::pick(int64_t now_ns, Ready& out, int64_t& next_deadline_ns, bool& more_ready) {
  scratch_.clear();
  std::vector<std::shared_ptr<detail::Executable>> in_group;
  for (size_t i = 0; i < nodes_.size();) {
    auto node = nodes_[i].lock();
    if (!node) {
      nodes_.erase(nodes_.begin() + static_cast<long>(i));
      continue;
    }
    ++i;
    node->for_each_callback_group([&](const CallbackGroup::SharedPtr& group) {
      if (!group->automatically_add_to_executor_with_node()) return;
      // A busy exclusive group is skipped: the thread running it looks
      // again when its callback returns.
      if (group->type() == CallbackGroupType::MutuallyExclusive && !group->can_be_taken_from().load()) return;
      in_group.clear();
      group->collect_executables(in_group);
      for (auto& e : in_group) {
        next_deadline_ns = std::min(next_deadline_ns, e->next_deadline_ns());
        if (e->maybe_ready(now_ns)) scratch_.emplace_back(group, std::move(e));
      }
    });
  }
  // Longest-waiting first, timers before other work of the same age: a
  // source that is always ready (a timer of period 0) cannot starve others.
  std::stable_sort(scratch_.begin(), scratch_.end(), [](const auto& a, const auto& b) {
    if (a.second->last_run_ticket != b.second->last_run_ticket) {
      return a.second->last_run_ticket < b.second->last_run_ticket;
    }
    return a.second->is_timer() && !b.second->is_timer();
  });
  for (size_t i = 0; i < scratch_.size(); ++i) {
    auto& [group, executable] = scratch_[i];
    std::shared_ptr<void> work;
    if (!executable->claim(now_ns, work)) continue;
    if (group->type() == CallbackGroupType::MutuallyExclusive) group->can_be_taken_from().store(false);
    executable->last_run_ticket = ++ticket_;
    more_ready = false;
    for (size_t j = i + 1; j < scratch_.size() && !more_ready; ++j) {
      more_ready = scratch_[j].first != group || group->type() == CallbackGroupType::Reentrant;
    }
    out.group = group;
    out.executable = executable;
    out.work = std::move(work);
    scratch_.clear();
    return true;
  }
  scratch_.clear();
  return false;
}

void Executor::run_worker(bool yield_before_execute, std::chrono::nanoseconds timeout) {
  while (keep_spinning()) {
    uint64_t generation;
    {
      std::lock_guard<std::mutex> lock(wait_mutex_);
      generation = wake_generation_;
    }
    Ready ready;
    int64_t deadline = kNoDeadline;
    bool more_ready = false;
    bool got;
    {
      std::lock_guard<std::mutex> lock(nodes_mutex_);
      got = pick(TimerBase::steady_now_ns(), ready, deadline, more_ready);
    }
    if (got) {
      // Another thread must take over: more work is ready, or this thread
      // was the one watching the next timer deadline and is now busy.
      bool wake_one = more_ready;
      if (!wake_one && deadline != kNoDeadline) {
        std::lock_guard<std::mutex> lock(wait_mutex_);
        wake_one = timed_waiter_deadline_ == kNoDeadline;
      }
      if (wake_one) wake(false);
      if (yield_before_execute) std::this_thread::yield();
      struct Release {
        Ready& r;
        ~Release() {
          if (r.group->type() == CallbackGroupType::MutuallyExclusive) r.group->can_be_taken_from().store(true);
        }
      } release{ready};
      ready.executable->execute(ready.work);
      continue;
    }

    std::unique_lock<std::mutex> lock(wait_mutex_);
    if (wake_generation_ != generation || !keep_spinning()) continue;
    const bool limited = timeout >= std::chrono::nanoseconds::zero();
    if (deadline != kNoDeadline && deadline < timed_waiter_deadline_) {
      // One thread waits for the next timer; the others sleep until woken.
      timed_waiter_deadline_ = deadline;
      int64_t until = deadline;
      if (limited) until = std::min(until, TimerBase::steady_now_ns() + static_cast<int64_t>(timeout.count()));
      wait_cv_.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(until)));
      if (timed_waiter_deadline_ == deadline) timed_waiter_deadline_ = kNoDeadline;
    } else if (limited) {
      wait_cv_.wait_for(lock, timeout);
    } else {
      wait_cv_.wait(lock);
    }
  }
}

void Executor::spin_threads(size_t number_of_threads, bool yield_before_execute, std::chrono::nanoseconds timeout) {
  if (spinning_.exchange(true)) throw std::runtime_error("spin() called while already spinning");
  auto worker = [this, yield_before_execute, timeout] {
    try {
      run_worker(yield_before_execute, timeout);
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(error_mutex_);
        if (!error_) error_ = std::current_exception();
      }
      cancel();
    }
  };
  std::vector<std::thread> threads;
  for (size_t i = 1; i < number_of_threads; ++i) threads.emplace_back(worker);
  worker();
  for (auto& t : threads) t.join();
  canceled_.store(false);
  spinning_.store(false);
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(error_mutex_);
    error.swap(error_);
  }
  if (error) std::rethrow_exception(error);
}

namespace executors {

MultiThreadedExecutor::MultiThreadedExecutor(const ExecutorOptions& options, size_t number_of_threads,
                                             bool yield_before_execute, std::chrono::nanoseconds timeout)
    : Executor(options),
      number_of_threads_(number_of_threads > 0 ? number_of_threads
                                               : std::max<size_t>(std::thread::hardware_concurrency(), 2)),
      yield_before_execute_(yield_before_execute),
      timeout_(timeout) {}

void MultiThreadedExecutor::spin() { spin_threads(number_of_threads_, yield_before_execute_, timeout_); }

void SingleThreadedExecutor::spin() { spin_threads(1, false, std::chrono::nanoseconds(-1)); }

}  // namespace executors

void spin(const std::shared_ptr<Node>& node) {
  executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  executor.spin();
  executor.remove_node(node);
}

}  // namespace rclcpp
