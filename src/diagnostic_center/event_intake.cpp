/*
 * Moves events from an inbox queue to the center queue, keeping only those IntakePasses accepts,
 * and reports the rest to the backlog as done so its counts fall.
 */
#include "diagnostic_center/event_intake.h"

#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

namespace diagnostic_center {

bool IntakePasses(const DiagnosticEvent& event, const EventConfigMap& config) {
  // Status 1 passes for any id, status 0 only for a nonzero id, no other status passes, and the id
  // must be configured.
  const bool status_ok = event.status == 1 || (event.status == 0 && event.event_id != 0);
  return status_ok && config.find(ConfigKey(event.event_id)) != config.end();
}

void ForwardIntake(EventQueue& inbox, EventQueue& center, const EventConfigMap& config,
                   EventBacklog* backlog) {
  std::vector<DiagnosticEvent> taken;
  {
    std::lock_guard<std::mutex> lock(inbox.mutex);
    // Moved, not copied: a text may be large.
    taken.assign(std::make_move_iterator(inbox.events.begin()),
                 std::make_move_iterator(inbox.events.end()));
    // The inbox lock is released before filtering, so producers can keep adding while this batch
    // is checked.
    inbox.events.clear();
  }
  int64_t dropped = 0;
  int64_t dropped_bytes = 0;
  for (DiagnosticEvent& event : taken) {
    if (!IntakePasses(event, config)) {
      ++dropped;
      dropped_bytes += EventBacklog::Weigh(event);
      continue;
    }
    std::lock_guard<std::mutex> lock(center.mutex);
    center.events.push_back(std::move(event));
  }
  // Only dropped events are reported here, all at once with their weighed bytes.
  if (backlog && dropped > 0) backlog->Done(dropped, dropped_bytes);
}

}  // namespace diagnostic_center
