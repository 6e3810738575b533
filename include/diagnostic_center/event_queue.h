#ifndef DIAGNOSTIC_CENTER_EVENT_QUEUE_H_
#define DIAGNOSTIC_CENTER_EVENT_QUEUE_H_

#include <deque>
#include <mutex>

#include "quelvar_protocol/msg/diagnostic_event.hpp"

namespace diagnostic_center {

using DiagnosticEvent = quelvar_protocol::msg::DiagnosticEvent;

// A queue of events in arrival order (oldest first) with the mutex that
// guards it. Each queue has one consumer that drains it whole.
struct EventQueue {
  std::deque<DiagnosticEvent> events;
  std::mutex mutex;
};

}  // namespace diagnostic_center

#endif  // DIAGNOSTIC_CENTER_EVENT_QUEUE_H_
