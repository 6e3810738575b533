#ifndef DIAGNOSTIC_CENTER_EVENT_INTAKE_H_
#define DIAGNOSTIC_CENTER_EVENT_INTAKE_H_

#include "diagnostic_center/event_backlog.h"
#include "diagnostic_center/event_config.h"
#include "diagnostic_center/event_queue.h"

namespace diagnostic_center {

// The node's intake filter, as each module controller applies it: raises
// (status 1) and clears with a non-zero id (status 0) of configured events
// pass; everything else is dropped without a trace.
bool IntakePasses(const DiagnosticEvent& event, const EventConfigMap& config);

// Drains `inbox` under its lock, then appends each passing event to
// `center`, locking it once per event; the two locks are never held
// together. The events dropped are done with in `backlog`, when given.
void ForwardIntake(EventQueue& inbox, EventQueue& center, const EventConfigMap& config,
                   EventBacklog* backlog = nullptr);

}  // namespace diagnostic_center

#endif  // DIAGNOSTIC_CENTER_EVENT_INTAKE_H_
