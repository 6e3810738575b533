/*
 * Turns each received diagnostic event into a log line, a record and a change to the diagnostic
 * tree. Events whose id has no configuration are ignored. Status 0 removes the id from the tree.
 * Status 1 publishes an exception and pushes a node stamped in nanoseconds. The tree is handed
 * DiagRemoveCb or DiagPushCb, which upload a history record built from the id's configuration.
 */
#include "diagnostic_center/event_handler.h"

#include <utility>

#include "dc_text/text_escape.h"
#include "diagnostic_center/center_logger.h"
#include "diagnostic_center/record_builder.h"
#include "diagnostic_center/stamp.h"

namespace diagnostic_center {

EventHandler::EventHandler(diag_tree::DiagTree& tree, const EventConfigMap& config, Hooks hooks)
    : tree_(tree), config_(config), hooks_(std::move(hooks)) {}

void EventHandler::DiagEventHandle(const DiagnosticEvent& event) {
  auto found = config_.find(ConfigKey(event.event_id));
  if (found == config_.end()) return;
  // The macro escapes the configured text only when the line is written.
  RCLCPP_INFO(CenterLogger(), "receive failure event : %d, desc: %s, status : %d", event.event_id,
              dc_text::EscapeRecordText(found->second.description).c_str(), event.status);
  hooks_.record(event);
  // Any other status is only logged and recorded.
  if (event.status == 0) {
    tree_.Remove(event.event_id,
                 [this](diag_tree::DiagTree::NodeInfo& info) { DiagRemoveCb(info); });
  } else if (event.status == 1) {
    hooks_.publish_exception(event.event_id);
    tree_.Push(diag_tree::DiagTree::NodeInfo{StampToNs(event.header.stamp), event.event_id},
               [this](diag_tree::DiagTree::NodeInfo& info) { DiagPushCb(info); });
  }
}

void EventHandler::DiagPushCb(diag_tree::DiagTree::NodeInfo& info) {
  // at throws if the id is not in the table.
  hooks_.upload_history(MakePushRecord(config_.at(ConfigKey(info.event_id)), info.time_ns));
}

void EventHandler::DiagRemoveCb(diag_tree::DiagTree::NodeInfo& info) {
  hooks_.upload_history(
      MakeRemoveRecord(config_.at(ConfigKey(info.event_id)), info.time_ns, hooks_.wall_seconds()));
}

}  // namespace diagnostic_center
