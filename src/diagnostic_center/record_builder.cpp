/*
 * Builds the protobuf diagnostic event records from an event's configuration. MakeDiagEventInfo
 * fills the shared fields, MakePushRecord and MakeRemoveRecord mark them as existing or recovered
 * history, and MakeCurrentFailureList turns a diagnostic tree snapshot into a list of current
 * failures.
 */
#include "diagnostic_center/record_builder.h"

#include "dc_text/utf8.h"
#include "diagnostic_center/stamp.h"

namespace diagnostic_center {

manage_task_map::DiagEventInfo MakeDiagEventInfo(const EventConfig& config, int64_t first_time_ns,
                                                 manage_task_map::FailureStatus status,
                                                 manage_task_map::FailureType type) {
  manage_task_map::DiagEventInfo info;
  info.set_event_id(config.event_id);
  // The configured numbers become enum values as they stand, with no mapping in between.
  info.set_level(static_cast<manage_task_map::FailureLevel>(config.level));
  info.set_model(static_cast<manage_task_map::FailureModel>(config.model));
  // NormalizeStamp floors the nanoseconds into whole seconds, so 2500000000 ns gives 2 s and -1 ns
  // gives -1 s.
  info.mutable_occur_time()->set_seconds(NormalizeStamp(0, first_time_ns).sec);
  // Configuration texts pass through ReplaceInvalidUtf8 before they go into the record's string
  // fields.
  info.set_event_desc(dc_text::ReplaceInvalidUtf8(config.description));
  info.set_status(status);
  info.set_failure_type(type);
  info.set_event_influence(dc_text::ReplaceInvalidUtf8(config.influence));
  info.set_handle_advise(dc_text::ReplaceInvalidUtf8(config.advice));
  info.set_visible_level(static_cast<manage_task_map::VisibleLevel>(config.fae_visible));
  return info;
}

manage_task_map::DiagEventInfo MakePushRecord(const EventConfig& config, int64_t first_time_ns) {
  return MakeDiagEventInfo(config, first_time_ns, manage_task_map::EXIST_STATUS,
                           manage_task_map::HISTORY);
}

manage_task_map::DiagEventInfo MakeRemoveRecord(const EventConfig& config, int64_t first_time_ns,
                                                int64_t now_s) {
  manage_task_map::DiagEventInfo info = MakeDiagEventInfo(
      config, first_time_ns, manage_task_map::RECOVER_STATUS, manage_task_map::HISTORY);
  // Only the recovery time is added; the occurrence time stays the first one.
  info.mutable_recover_time()->set_seconds(now_s);
  return info;
}

manage_task_map::DiagEventInfoList MakeCurrentFailureList(
    const std::vector<diag_tree::DiagTree::NodeInfo>& snapshot, const EventConfigMap& config) {
  manage_task_map::DiagEventInfoList list;
  for (const auto& entry : snapshot) {
    *list.add_diag_event_infos() =
        MakeDiagEventInfo(config.at(ConfigKey(entry.event_id)), entry.time_ns,
                          manage_task_map::EXIST_STATUS, manage_task_map::CURRENT);
  }
  return list;
}

}  // namespace diagnostic_center
