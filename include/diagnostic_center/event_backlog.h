#ifndef DIAGNOSTIC_CENTER_EVENT_BACKLOG_H_
#define DIAGNOSTIC_CENTER_EVENT_BACKLOG_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostic_center/event_queue.h"

namespace diagnostic_center {

// Events taken from the module topics and not yet handled, counted and
// weighed by the memory they hold. Past either bound, a source (a
// subscription) that takes one more stops taking: a flood then stays in,
// and is cut by, the middleware's keep-last histories, and the node's
// memory and the time to handle what it took stay bounded. Nothing taken
// is dropped. Taking resumes once handling has brought the backlog down to
// half of both bounds; Review, run every handling tick, decides that, so
// no event has to arrive for it.
//
// The bound in events is a fixed time's worth of handling: kBoundTime at
// the pace the handling measured on its last second of work. Below a flood
// the backlog is the batch being handled and what arrives meanwhile; at a
// rate R under the pace P each batch is R/P of the one before, so the
// backlog stays under about twice what arrives while the handling is held
// up (a busy machine, a slow write): half a second of handling covers a
// quarter second's hold-up even with R near P, whatever the topics or the
// bursts. A flood (R > P) grows it past any time, and what it leaves to
// handle, at a stop too, is kBoundTime's worth on the machine as it runs.
// A fixed count does neither: 10,000 events held back 15 times a second at
// 50,000 events/s, and took seconds to handle on a slow machine. The bytes
// stay a fixed bound: the memory.
//
// Holding back is said at WARN at most once a second, with the topics and
// the events waiting; its end once no source was held back for kQuiet.
class EventBacklog {
 public:
  using SourceId = size_t;
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // What one waiting event is counted as besides its texts: its copy in a
  // queue with the allocator's share.
  static constexpr int64_t kEventBytes = 256;
  // The bound in events once the handling has measured its pace.
  static constexpr std::chrono::milliseconds kBoundTime{500};
  // Before the handling has measured its pace.
  static constexpr int64_t kInitialBoundEvents = 10000;
  // Below this, a burst of every topic's history (12 x 100) would be held
  // back on a slow machine.
  static constexpr int64_t kMinBoundEvents = 1200;
  // The pace is measured over at least kPaceMinEvents handled (too few
  // say more about one tick than a pace), and after the first time over
  // this much wall time too.
  static constexpr std::chrono::seconds kPaceWindow{1};
  static constexpr int64_t kPaceMinEvents = 500;
  // 8 MiB: 2,500 events with 3 KB texts, 30,000 with short ones.
  static constexpr int64_t kDefaultBoundBytes = 8 * 1024 * 1024;
  // How long no source must have been held back for a flood to be over.
  static constexpr std::chrono::seconds kQuiet{5};
  // Passed as the bound in events: sized from the handling's pace.
  static constexpr int64_t kPaced = 0;

  // A bound in events of kPaced follows the handling's pace; any other is
  // fixed. `now` is the clock of the WARNs' pace and of the measuring
  // (steady_clock when empty).
  explicit EventBacklog(int64_t bound_events = kPaced, int64_t bound_bytes = kDefaultBoundBytes,
                        Now now = nullptr);
  EventBacklog(const EventBacklog&) = delete;
  EventBacklog& operator=(const EventBacklog&) = delete;

  // Registers a source before events flow; `name` is what the WARN shows.
  // pause and resume may be called from any thread.
  SourceId AddSource(const std::string& name, std::function<void()> pause,
                     std::function<void()> resume);

  // Weight of one event: its texts and kEventBytes.
  static int64_t Weigh(const DiagnosticEvent& event) {
    return kEventBytes + static_cast<int64_t>(event.msg.size() + event.header.frame_id.size());
  }

  // One event taken by `source`. Called before the event can reach
  // handling (under its inbox lock), so the count never runs behind.
  void Taken(SourceId source, const DiagnosticEvent& event) {
    const int64_t weight = Weigh(event);
    const bool over = events_.fetch_add(1, std::memory_order_relaxed) + 1 >
                      bound_events_.load(std::memory_order_relaxed);
    if (bytes_.fetch_add(weight, std::memory_order_relaxed) + weight > bound_bytes_ || over) {
      HoldBack(source);
    }
  }

  // Events dropped by the intake filter, with their weight.
  void Done(int64_t events, int64_t bytes) {
    events_.fetch_sub(events, std::memory_order_relaxed);
    bytes_.fetch_sub(bytes, std::memory_order_relaxed);
  }

  // Events handled in one batch that took `took`: done with, and measured
  // for the pace. Called by the one handling thread.
  void Handled(int64_t events, int64_t bytes, Clock::duration took);

  // Resumes the sources held back once the backlog is down to half the
  // bound, and says when a flood has ended.
  void Review() { Review(now_()); }
  void Review(Clock::time_point now);

  int64_t Events() const { return events_.load(std::memory_order_relaxed); }
  int64_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }
  int64_t BoundEvents() const { return bound_events_.load(std::memory_order_relaxed); }
  int64_t BoundBytes() const { return bound_bytes_; }
  bool HeldBack(SourceId source) const;

 private:
  struct Source {
    std::string name;
    std::function<void()> pause;
    std::function<void()> resume;
    std::atomic_bool held{false};
    bool named = false;  // to be named in the next WARN; guarded by mutex_
  };

  void HoldBack(SourceId source);

  const bool paced_;
  std::atomic<int64_t> bound_events_;
  const int64_t bound_bytes_;
  const Now now_;
  std::atomic<int64_t> events_{0};
  std::atomic<int64_t> bytes_{0};
  // Sources are added before events flow and never removed.
  std::vector<std::unique_ptr<Source>> sources_;
  // Set while a flood is announced and not yet said to be over: the only
  // thing Review reads when there is none.
  std::atomic_bool flooding_{false};
  std::mutex mutex_;  // guards the three below and the holding of sources
  Clock::time_point last_hold_;
  Clock::time_point last_warn_;
  bool warned_ = false;
  // The pace's window; the handling thread's only.
  Clock::time_point window_start_;
  bool window_open_ = false;
  bool measured_ = false;
  int64_t window_events_ = 0;
  Clock::duration window_busy_{0};
};

}  // namespace diagnostic_center

#endif  // DIAGNOSTIC_CENTER_EVENT_BACKLOG_H_
