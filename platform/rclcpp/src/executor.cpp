#include "rclcpp/executor.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <stdexcept>
#include <thread>

#include "rclcpp/detail/signal_stack.hpp"
#include "rclcpp/node.hpp"
#include "rclcpp/timer.hpp"
#include "watch_alarm.hpp"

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

// How long a thread may run a callback while other work waits for it
// before a sleeping thread is woken to take that work. Short callbacks
// then run back to back on one thread, which costs far less than waking
// another; a long one holds nothing back for more than this.
constexpr int64_t kHandOverAfterNs = 500 * 1000;

// How long new subscription data may wait for a thread when all are
// asleep. Samples arriving one per packet then share a wake-up.
constexpr int64_t kDataGatherNs = 1000 * 1000;

// Data arriving this long or less before a thread wakes anyway (for a
// timer, or by the alarm) waits for that wake-up instead: the thread takes
// the older data before the timer, so a tick of timers draining queues
// that data feeds (the common case) hands it on as soon, for one wake-up
// per tick instead of one per gathering. A reader filling up still gets a
// thread within kDataGatherNs.
constexpr int64_t kDataRidesTimerNs = 10 * 1000 * 1000;

// Sleeps while *word holds `seen`, until woken or until the steady-clock
// time until_ns (kNoDeadline: no limit). Returns at once when the word has
// moved; may also return early without cause, like any futex wait.
void futex_wait(std::atomic<uint32_t>* word, uint32_t seen, int64_t until_ns) {
  timespec ts{};
  const timespec* at = nullptr;
  if (until_ns != kNoDeadline) {
    ts.tv_sec = until_ns / 1000000000;
    ts.tv_nsec = until_ns % 1000000000;
    at = &ts;
  }
  // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time, the clock of
  // std::chrono::steady_clock.
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET_PRIVATE, seen, at,
            nullptr, FUTEX_BITSET_MATCH_ANY);
}

void futex_wake(std::atomic<uint32_t>* word, int count) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr,
            nullptr, 0);
}

}  // namespace

namespace detail {

void notify_executors(bool all_threads) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (Executor* e : r.executors) e->wake(all_threads);
}

void notify_executors_of_data(bool filling) {
  const int64_t now = TimerBase::steady_now_ns();
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (Executor* e : r.executors) e->data_arrived(now, filling);
}

namespace {

std::atomic<uint64_t> next_creation_sequence{1};

// Marks the thread as running a callback; runs the callback-end hooks when
// it returns, by exception too.
struct CallbackScope {
  CallbackScope() { begin_executor_callback(); }
  ~CallbackScope() { end_executor_callback(); }
};

}  // namespace

Executable::Executable() : creation_sequence(next_creation_sequence.fetch_add(1)) {}

}  // namespace detail

// -------------------------------------------------------------- executor

namespace {

// An exclusive group this thread has taken, given back when the guard goes
// however the scope is left (a claim or callback may throw), unless handed
// on. Holds nothing for a reentrant group.
class GroupHold {
 public:
  explicit GroupHold(CallbackGroup& group)
      : group_(group.type() == CallbackGroupType::MutuallyExclusive ? &group : nullptr) {}
  ~GroupHold() {
    if (group_) group_->can_be_taken_from().store(true);
  }
  GroupHold(const GroupHold&) = delete;
  GroupHold& operator=(const GroupHold&) = delete;
  // Another guard gives the group back.
  void hand_on() { group_ = nullptr; }

 private:
  CallbackGroup* group_;
};

}  // namespace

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
  entities_generation_.fetch_add(1);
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
  entities_generation_.fetch_add(1);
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
  // Waking all threads means entities came or went (or spinning ends): the
  // next scan collects them again.
  if (all) entities_generation_.fetch_add(1);
  wake_word_.fetch_add(1);
  int sleepers;
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    sleepers = sleepers_;
  }
  // A thread counted after this read saw the word move and does not sleep.
  if (sleepers > 0) futex_wake(&wake_word_, all ? INT_MAX : 1);
}

void Executor::data_arrived(int64_t now_ns, bool filling) {
  detail::WatchAlarm* alarm = alarm_.load();
  if (!alarm) {
    wake(false);
    return;
  }
  // A thread between its scan and sleep looks again; the others learn of
  // the data from the alarm, or from a timer falling due before it.
  wake_word_.fetch_add(1);
  if (filling) {
    alarm->arm_by(now_ns + kDataGatherNs);
    return;
  }
  // A thread wakes shortly anyway: for a timer, or by an alarm already
  // set (a busy thread's hand-over). A thread busy meanwhile looks for
  // more work when its callback returns.
  const int64_t ride_until = now_ns + kDataRidesTimerNs;
  if (timed_waiter_deadline_.load() <= ride_until) return;
  alarm->arm_by(now_ns + kDataGatherNs, ride_until);
}

bool Executor::keep_spinning() const { return !canceled_.load() && context_->is_valid(); }

void Executor::refresh_entries() {
  entries_generation_ = entities_generation_.load();
  entries_stale_ = false;
  entries_.clear();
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
      in_group.clear();
      group->collect_executables(in_group);
      for (auto& e : in_group) entries_.push_back({group, e});
    });
  }
}

void Executor::scan(int64_t now_ns, std::vector<Candidate>& batch, int64_t& next_deadline_ns) {
  if (entries_stale_ || entries_generation_ != entities_generation_.load()) refresh_entries();
  batch.clear();
  for (const Entry& entry : entries_) {
    // A busy exclusive group is skipped: the thread running it looks
    // again when its callback returns.
    if (entry.group->type() == CallbackGroupType::MutuallyExclusive &&
        !entry.group->can_be_taken_from().load()) {
      continue;
    }
    auto e = entry.executable.lock();
    if (!e) {
      entries_stale_ = true;  // its owner dropped it
      continue;
    }
    if (e->maybe_ready(now_ns)) {
      batch.push_back({entry.group, entry.executable, e->ready_since_ns(), e->creation_sequence});
    } else {
      next_deadline_ns = std::min(next_deadline_ns, e->next_deadline_ns());
    }
  }
  // Longest-waiting first: data that arrived before a tick is handed on by
  // that tick, and a source that is always ready (a timer of period 0)
  // cannot starve others. Work ready since the same moment (timers of one
  // period due together) runs in creation order, so a stage forwards
  // before the stage it feeds drains. The first to run goes to the back;
  // an insertion sort needs no memory for a few entries.
  auto runs_before = [](const Candidate& a, const Candidate& b) {
    if (a.ready_since_ns != b.ready_since_ns) return a.ready_since_ns < b.ready_since_ns;
    return a.creation_sequence < b.creation_sequence;
  };
  std::reverse(batch.begin(), batch.end());
  for (size_t i = 1; i < batch.size(); ++i) {
    for (size_t j = i; j > 0 && runs_before(batch[j - 1], batch[j]); --j)
      std::swap(batch[j - 1], batch[j]);
  }
}

bool Executor::take(int64_t now_ns, std::vector<Candidate>& batch, Ready& out, bool& more_ready) {
  auto may_run = [](const CallbackGroup::SharedPtr& group) {
    return group->type() == CallbackGroupType::Reentrant || group->can_be_taken_from().load();
  };
  while (!batch.empty()) {
    Candidate c = std::move(batch.back());
    batch.pop_back();
    const bool exclusive = c.group->type() == CallbackGroupType::MutuallyExclusive;
    // An exclusive group is taken before its work is claimed, so no other
    // thread claims work of the group meanwhile; it is given back when
    // there was nothing to claim after all, or the claim threw.
    if (exclusive) {
      bool free = true;
      if (!c.group->can_be_taken_from().compare_exchange_strong(free, false)) continue;
    }
    GroupHold hold(*c.group);
    auto executable = c.executable.lock();
    std::shared_ptr<void> work;
    if (!executable || !executable->claim(now_ns, work)) continue;
    more_ready = false;
    for (const auto& other : batch) {
      if (other.group != c.group ? may_run(other.group) : !exclusive) {
        more_ready = true;
        break;
      }
    }
    out.group = std::move(c.group);
    out.executable = std::move(executable);
    out.work = std::move(work);
    hold.hand_on();  // run_worker holds it until the callback returns
    return true;
  }
  return false;
}

void Executor::run_worker(bool yield_before_execute, std::chrono::nanoseconds timeout) {
  // Ready work found by this thread's last scan: run back to back, so a
  // tick of many short timers costs one wake-up and few scans.
  std::vector<Candidate> batch;
  // Earliest deadline of the sources this thread knows of, other than the
  // ones in batch.
  int64_t deadline = kNoDeadline;
  uint64_t batch_generation = 0;
  while (keep_spinning()) {
    const uint32_t generation = wake_word_.load();
    Ready ready;
    bool more_ready = false;
    const int64_t now = TimerBase::steady_now_ns();
    // Entities came or went since the scan: the batch may be out of date.
    if (batch_generation != entities_generation_.load()) batch.clear();
    bool got = take(now, batch, ready, more_ready);
    if (!got) {
      deadline = kNoDeadline;
      {
        std::lock_guard<std::mutex> lock(nodes_mutex_);
        scan(now, batch, deadline);
        batch_generation = entries_generation_;
      }
      got = take(now, batch, ready, more_ready);
    }
    if (got) {
      // Given back when this pass is done, by exception too.
      const GroupHold hold(*ready.group);
      // Work this thread leaves behind: the rest of its batch, or the next
      // timer deadline when no sleeping thread waits for it. If this thread
      // is still in its callback when that work is due (and at least a
      // little while), the alarm wakes another thread to take it.
      if (detail::WatchAlarm* alarm = alarm_.load()) {
        int64_t due = more_ready ? now : kNoDeadline;
        if (!more_ready && deadline != kNoDeadline) {
          std::lock_guard<std::mutex> lock(wait_mutex_);
          if (timed_waiter_deadline_ > deadline) due = deadline;
        }
        if (due != kNoDeadline) alarm->arm_by(std::max(due, now + kHandOverAfterNs));
      }
      // The yield lets other threads of this executor that are awake pick
      // their work first; with all of them asleep it would only cost a
      // system call per callback.
      if (yield_before_execute && awake_threads_.load() > 1) std::this_thread::yield();
      {
        detail::CallbackScope scope;
        ready.executable->execute(ready.work);
      }
      // Its next run is work this thread now leaves behind as well.
      deadline = std::min(deadline, ready.executable->next_deadline_ns());
      continue;
    }

    // Nothing this thread may run: what is ready belongs to busy groups,
    // whose threads look again when done, and the next deadline is watched
    // by a sleeping thread (this one or an earlier one). No alarm needed.
    if (detail::WatchAlarm* alarm = alarm_.load()) alarm->disarm();
    if (!keep_spinning()) break;
    int64_t until = kNoDeadline;
    bool timed_waiter = false;
    {
      std::lock_guard<std::mutex> lock(wait_mutex_);
      if (deadline != kNoDeadline && deadline < timed_waiter_deadline_) {
        // One thread waits for the next timer; the others sleep until woken.
        timed_waiter_deadline_ = deadline;
        timed_waiter = true;
        until = deadline;
      }
      ++sleepers_;
    }
    if (timeout >= std::chrono::nanoseconds::zero())
      until = std::min(until, TimerBase::steady_now_ns() + static_cast<int64_t>(timeout.count()));
    {
      struct Asleep {
        std::atomic<int>& awake;
        explicit Asleep(std::atomic<int>& a) : awake(a) { --awake; }
        ~Asleep() { ++awake; }
      } asleep{awake_threads_};
      // Returns at once if anything moved the word since this pass began.
      futex_wait(&wake_word_, generation, until);
    }
    std::lock_guard<std::mutex> lock(wait_mutex_);
    --sleepers_;
    if (timed_waiter && timed_waiter_deadline_ == deadline) timed_waiter_deadline_ = kNoDeadline;
  }
}

void Executor::spin_threads(size_t number_of_threads, bool yield_before_execute,
                            std::chrono::nanoseconds timeout) {
  if (spinning_.exchange(true)) throw std::runtime_error("spin() called while already spinning");
  awake_threads_.store(static_cast<int>(number_of_threads));
  auto worker = [this, yield_before_execute, timeout] {
    try {
      run_worker(yield_before_execute, timeout);
      detail::run_callback_end_hooks();
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(error_mutex_);
        if (!error_) error_ = std::current_exception();
      }
      cancel();
    }
  };
  std::unique_ptr<detail::WatchAlarm> alarm;
  if (number_of_threads > 1) {
    alarm = std::make_unique<detail::WatchAlarm>([this] { wake(false); });
    std::lock_guard<std::mutex> lock(registry().mutex);
    alarm_.store(alarm.get());
  }
  // With more than one thread, the calling one only waits for the
  // workers. A signal sent to the process goes to its main thread first,
  // usually this one, and ThreadSanitizer holds a handler back while the
  // thread sleeps in a raw futex call, as idle workers may for good; in
  // pthread_join it runs at once.
  std::vector<std::thread> threads;
  const size_t spawned = number_of_threads > 1 ? number_of_threads : 0;
  for (size_t i = 0; i < spawned; ++i) {
    threads.emplace_back([&worker] {
      detail::AlternateSignalStack stack;
      worker();
    });
  }
  if (spawned == 0) worker();
  for (auto& t : threads) t.join();
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    alarm_.store(nullptr);
  }
  alarm.reset();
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

MultiThreadedExecutor::MultiThreadedExecutor(const ExecutorOptions& options,
                                             size_t number_of_threads, bool yield_before_execute,
                                             std::chrono::nanoseconds timeout)
    : Executor(options),
      number_of_threads_(number_of_threads > 0
                             ? number_of_threads
                             : std::max<size_t>(std::thread::hardware_concurrency(), 2)),
      yield_before_execute_(yield_before_execute),
      timeout_(timeout) {}

void MultiThreadedExecutor::spin() {
  spin_threads(number_of_threads_, yield_before_execute_, timeout_);
}

void SingleThreadedExecutor::spin() { spin_threads(1, false, std::chrono::nanoseconds(-1)); }

}  // namespace executors

void spin(const std::shared_ptr<Node>& node) {
  executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  executor.spin();
  executor.remove_node(node);
}

}  // namespace rclcpp
