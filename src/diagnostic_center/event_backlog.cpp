/*
 * Keeps the backlog of events waiting to be handled within bounds by pausing their sources and
 * resuming them once it drains. Each source is registered with pause and resume callbacks.
 * HoldBack pauses one source and warns at most once a second. Handled passes finished counts to
 * Done and, in paced mode, derives the event bound from measured handling speed. Review resumes
 * held sources at half the bounds and ends the flood after kQuiet without a new hold. mutex_
 * orders holding against resuming, while held is atomic so HeldBack reads it without the lock.
 */
#include "diagnostic_center/event_backlog.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "diagnostic_center/center_logger.h"

namespace diagnostic_center {

// When bound_events is kPaced, the event bound starts at kInitialBoundEvents until Handled has
// measured a pace; a null clock falls back to Clock::now.
EventBacklog::EventBacklog(int64_t bound_events, int64_t bound_bytes, Now now)
    : paced_(bound_events == kPaced),
      bound_events_(paced_ ? kInitialBoundEvents : bound_events),
      bound_bytes_(bound_bytes),
      now_(now ? std::move(now) : Now(&Clock::now)) {}

EventBacklog::SourceId EventBacklog::AddSource(const std::string& name, std::function<void()> pause,
                                               std::function<void()> resume) {
  auto source = std::make_unique<Source>();
  source->name = name;
  source->pause = std::move(pause);
  source->resume = std::move(resume);
  sources_.push_back(std::move(source));
  // An id is the source's index in sources_, which only grows, so an id stays valid; the first
  // source gets 0.
  return sources_.size() - 1;
}

bool EventBacklog::HeldBack(SourceId source) const { return sources_.at(source)->held.load(); }

void EventBacklog::HoldBack(SourceId id) {
  Source& source = *sources_.at(id);
  // The rest of a batch already taken arrives after the source paused.
  if (source.held.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked again under the lock so that two threads holding the same source call pause only once.
  if (source.held.load()) return;
  source.pause();
  source.held.store(true);
  // named puts this source in the next warning; after a warning it stays set only while the source
  // is still held.
  source.named = true;
  flooding_.store(true);
  const Clock::time_point now = now_();
  last_hold_ = now;
  // Holds within a second of the last warning get no line of their own; their sources show in the
  // next one through named.
  if (warned_ && now - last_warn_ < std::chrono::seconds(1)) return;
  warned_ = true;
  last_warn_ = now;
  std::string names;
  for (auto& s : sources_) {
    if (!s->named) continue;
    names += (names.empty() ? "" : ", ") + s->name;
    s->named = s->held.load();
  }
  RCLCPP_WARN(CenterLogger(),
              "event flood: not taking from %s while %lld events wait to be handled", names.c_str(),
              static_cast<long long>(Events()));
}

void EventBacklog::Handled(int64_t events, int64_t bytes, Clock::duration took) {
  Done(events, bytes);
  if (!paced_ || events <= 0) return;
  const Clock::time_point now = now_();
  if (!window_open_) {
    window_open_ = true;
    window_start_ = now;
  }
  window_events_ += events;
  window_busy_ += took;
  // The first pace as soon as there is one, to replace the initial guess.
  if (window_events_ < kPaceMinEvents || (measured_ && now - window_start_ < kPaceWindow)) return;
  measured_ = true;
  // Events per second of handling, not of wall time: what it could take.
  const double busy_s = std::chrono::duration<double>(window_busy_).count();
  // Example: 5000 events with 0.5 s of summed handling time give 10000 events per second; the 1e-6
  // floor stops a zero busy time from dividing by zero.
  const double pace = static_cast<double>(window_events_) / std::max(busy_s, 1e-6);
  const double bound = pace * std::chrono::duration<double>(kBoundTime).count();
  bound_events_.store(std::max<int64_t>(
      kMinBoundEvents, static_cast<int64_t>(std::min(bound, static_cast<double>(INT64_MAX / 2)))));
  window_start_ = now;
  window_events_ = 0;
  window_busy_ = Clock::duration{0};
}

void EventBacklog::Review(Clock::time_point now) {
  if (!flooding_.load()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Sources resume only at half of both bounds, e.g. at 500 events for a bound of 1000, so they
  // are not paused again at once.
  const bool drained = Events() <= BoundEvents() / 2 && Bytes() <= bound_bytes_ / 2;
  bool held = false;
  for (auto& s : sources_) {
    if (!s->held.load()) continue;
    if (drained) {
      s->held.store(false);
      s->resume();
    } else {
      held = true;
    }
  }
  // The flood ends only when no source is held and no hold has happened for kQuiet.
  if (held || now - last_hold_ < kQuiet) return;
  flooding_.store(false);
  for (auto& s : sources_) s->named = false;
  RCLCPP_WARN(CenterLogger(), "event flood over: every topic taken from for %lld s",
              static_cast<long long>(kQuiet.count()));
}

}  // namespace diagnostic_center
