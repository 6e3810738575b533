#ifndef DIAGNOSTIC_CENTER_EVENT_HANDLER_H_
#define DIAGNOSTIC_CENTER_EVENT_HANDLER_H_

#include <cstdint>
#include <functional>

#include "cloud/operate_diagnostic.pb.h"
#include "diagnostic_center/diag_tree.h"
#include "diagnostic_center/event_config.h"
#include "diagnostic_center/event_queue.h"

namespace diagnostic_center {

// The centre's handling of one event taken from its queue, free of ROS so
// it can be driven directly: per configured event it logs, hands a copy to
// the recorder, and then removes the failure (status 0) or publishes an
// ExceptionHandle and adds it (status 1). A failure entering or leaving the
// tree becomes one history record for the upload client.
class EventHandler {
 public:
  // Where the handler's results go. Every hook must be set.
  struct Hooks {
    std::function<void(const DiagnosticEvent&)> record;       // fault recorder hand-off
    std::function<void(int32_t event_id)> publish_exception;  // "exception_handle"
    std::function<void(const manage_task_map::DiagEventInfo&)> upload_history;
    std::function<int64_t()> wall_seconds;  // recover time of a clear
  };

  EventHandler(diag_tree::DiagTree& tree, const EventConfigMap& config, Hooks hooks);

  // Handles one event; ids that are not configured are ignored silently,
  // statuses other than 0 and 1 are only logged and recorded.
  void DiagEventHandle(const DiagnosticEvent& event);

  // Tree callbacks: run under the tree's exclusive lock.
  void DiagPushCb(diag_tree::DiagTree::NodeInfo& info);
  void DiagRemoveCb(diag_tree::DiagTree::NodeInfo& info);

 private:
  diag_tree::DiagTree& tree_;
  const EventConfigMap& config_;
  Hooks hooks_;
};

}  // namespace diagnostic_center

#endif  // DIAGNOSTIC_CENTER_EVENT_HANDLER_H_
