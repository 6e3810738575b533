// Executors run the callbacks of the nodes added to them: timers,
// subscriptions and services, never outside spin().
#ifndef RCLCPP__EXECUTOR_HPP_
#define RCLCPP__EXECUTOR_HPP_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "rclcpp/context.hpp"
#include "rclcpp/detail/executable.hpp"
#include "rclcpp/executor_options.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"

namespace rclcpp {

class Node;

namespace detail {
class WatchAlarm;
}  // namespace detail

class Executor {
 public:
  using SharedPtr = std::shared_ptr<Executor>;

  explicit Executor(const ExecutorOptions& options = ExecutorOptions());
  virtual ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Serves the node's automatically added callback groups, including
  // groups and entities created later. Throws std::runtime_error if the
  // node already belongs to an executor.
  void add_node(const node_interfaces::NodeBaseInterface::SharedPtr& node, bool notify = true);
  void add_node(const std::shared_ptr<Node>& node, bool notify = true);
  void remove_node(const node_interfaces::NodeBaseInterface::SharedPtr& node, bool notify = true);
  void remove_node(const std::shared_ptr<Node>& node, bool notify = true);

  // Runs callbacks until the context is shut down or cancel() is called.
  virtual void spin() = 0;
  // Makes spin() return soon.
  void cancel();

  // Wakes sleeping threads so they look for work again (used by the layer).
  void wake(bool all);
  // New data on a subscription: looked at soon, with other data arriving
  // meanwhile, rather than at once; by the next timer when one falls due
  // shortly, unless the reader is filling up (used by the layer).
  void data_arrived(int64_t now_ns, bool filling);

 protected:
  // One thread's loop. Returns when spinning stops; an exception from a
  // callback stops every thread and is rethrown by spin().
  void run_worker(bool yield_before_execute, std::chrono::nanoseconds timeout);
  void spin_threads(size_t number_of_threads, bool yield_before_execute,
                    std::chrono::nanoseconds timeout);

 private:
  struct Ready;
  // One timer, subscription or service with its group, as last collected.
  struct Entry {
    CallbackGroup::SharedPtr group;
    std::weak_ptr<detail::Executable> executable;
  };
  // A ready source found by a scan, waiting in a thread's batch. Held
  // weakly: its owner may drop it while earlier callbacks of the batch run.
  struct Candidate {
    CallbackGroup::SharedPtr group;
    std::weak_ptr<detail::Executable> executable;
    int64_t ready_since_ns;
    uint64_t creation_sequence;
  };
  bool keep_spinning() const;
  // Fills batch with the ready sources of the groups that may run, the one
  // to run first at the back: longest-waiting first, then in creation
  // order. Lowers next_deadline_ns to the earliest deadline of the sources
  // not ready yet. Needs nodes_mutex_.
  void scan(int64_t now_ns, std::vector<Candidate>& batch, int64_t& next_deadline_ns);
  // Claims the work of the next source in batch whose group may run and
  // marks its group busy; drops what it passes over. more_ready tells
  // whether batch still holds work for another thread. Takes no lock of
  // the executor: claims of different sources run in parallel.
  bool take(int64_t now_ns, std::vector<Candidate>& batch, Ready& out, bool& more_ready);
  // Collects the entries of all nodes again when entities came or went.
  void refresh_entries();

  Context::SharedPtr context_;
  std::mutex nodes_mutex_;  // guards nodes_ and entries_
  std::vector<node_interfaces::NodeBaseInterface::WeakPtr> nodes_;
  // Flat list of what the executor serves, so that a scan costs one pass
  // without locks or allocations; rebuilt when entities_generation_ moves.
  std::vector<Entry> entries_;
  uint64_t entries_generation_ = 0;
  bool entries_stale_ = true;
  std::atomic<uint64_t> entities_generation_{1};

  // Moves whenever there may be new work; sleeping threads wait on it as a
  // futex, so a wake-up costs no lock hand-off.
  std::atomic<uint32_t> wake_word_{0};
  std::mutex wait_mutex_;  // guards sleepers_, and writes of timed_waiter_deadline_
  int sleepers_ = 0;
  // Deadline a sleeping thread waits for; read without the lock by
  // data_arrived().
  std::atomic<int64_t> timed_waiter_deadline_;
  // While spinning on several threads: wakes a sleeping thread when the
  // threads running callbacks are still busy as work falls due.
  // Set and cleared under the registry lock, which data_arrived() runs under.
  std::atomic<detail::WatchAlarm*> alarm_{nullptr};
  // Threads of spin() not asleep waiting for work.
  std::atomic<int> awake_threads_{0};

  std::atomic_bool spinning_{false};
  std::atomic_bool canceled_{false};
  std::mutex error_mutex_;
  std::exception_ptr error_;
};

namespace executors {

// Runs callbacks on number_of_threads threads of its own while spin()'s
// caller waits for them; 0 means the number of cores, at least 2. Each
// thread sleeps until the next timer deadline or new work; a negative
// timeout waits without limit.
class MultiThreadedExecutor : public Executor {
 public:
  explicit MultiThreadedExecutor(const ExecutorOptions& options = ExecutorOptions(),
                                 size_t number_of_threads = 0, bool yield_before_execute = false,
                                 std::chrono::nanoseconds timeout = std::chrono::nanoseconds(-1));
  void spin() override;
  size_t get_number_of_threads() const { return number_of_threads_; }

 private:
  size_t number_of_threads_;
  bool yield_before_execute_;
  std::chrono::nanoseconds timeout_;
};

class SingleThreadedExecutor : public Executor {
 public:
  explicit SingleThreadedExecutor(const ExecutorOptions& options = ExecutorOptions())
      : Executor(options) {}
  void spin() override;
};

}  // namespace executors

// Spins the node on a single-threaded executor until shutdown.
void spin(const std::shared_ptr<Node>& node);

}  // namespace rclcpp

#endif  // RCLCPP__EXECUTOR_HPP_
