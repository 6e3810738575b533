#include "diagnostic_center/event_backlog.h"

#include <utility>

#include "diagnostic_center/center_logger.h"

namespace diagnostic_center {

EventBacklog::EventBacklog(int64_t bound_events, int64_t bound_bytes)
    : bound_events_(bound_events), bound_bytes_(bound_bytes) {}

EventBacklog::SourceId EventBacklog::AddSource(const std::string& name, std::function<void()> pause,
                                               std::function<void()> resume) {
  auto source = std::make_unique<Source>();
  source->name = name;
  source->pause = std::move(pause);
  source->resume = std::move(resume);
  sources_.push_back(std::move(source));
  return sources_.size() - 1;
}

bool EventBacklog::HeldBack(SourceId source) const { return sources_.at(source)->held.load(); }

void EventBacklog::HoldBack(SourceId id) {
  Source& source = *sources_.at(id);
  // The rest of a batch already taken arrives after the source paused.
  if (source.held.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (source.held.load()) return;
  source.pause();
  source.held.store(true);
  source.named = true;
  const Clock::time_point now = Clock::now();
  last_hold_ = now;
  flooding_.store(true);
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

void EventBacklog::Review(Clock::time_point now) {
  if (!flooding_.load()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const bool drained = Events() <= bound_events_ / 2 && Bytes() <= bound_bytes_ / 2;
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
  if (held || now - last_hold_ < kQuiet) return;
  flooding_.store(false);
  for (auto& s : sources_) s->named = false;
  RCLCPP_WARN(CenterLogger(), "event flood over: every topic taken from for %lld s",
              static_cast<long long>(kQuiet.count()));
}

}  // namespace diagnostic_center
