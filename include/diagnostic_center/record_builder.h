#ifndef DIAGNOSTIC_CENTER_RECORD_BUILDER_H_
#define DIAGNOSTIC_CENTER_RECORD_BUILDER_H_

#include <cstdint>
#include <vector>

#include "cloud/operate_diagnostic.pb.h"
#include "diagnostic_center/diag_tree.h"
#include "diagnostic_center/event_config.h"

namespace diagnostic_center {

// Upload record of one failure: the configured facts (texts with invalid
// UTF-8 replaced, as protobuf strings must be UTF-8), occur_time.seconds =
// the whole seconds of first_time_ns (NormalizeStamp), and
// the given status and type. recover_time is left absent.
manage_task_map::DiagEventInfo MakeDiagEventInfo(const EventConfig& config, int64_t first_time_ns,
                                                 manage_task_map::FailureStatus status,
                                                 manage_task_map::FailureType type);

// History record of a failure that entered the tree.
manage_task_map::DiagEventInfo MakePushRecord(const EventConfig& config, int64_t first_time_ns);

// History record of a failure that left the tree, recovered at now_s.
manage_task_map::DiagEventInfo MakeRemoveRecord(const EventConfig& config, int64_t first_time_ns,
                                                int64_t now_s);

// The current-failure list: one CURRENT / EXIST_STATUS item per snapshot
// entry, in snapshot order. Every id must be in `config`.
manage_task_map::DiagEventInfoList MakeCurrentFailureList(
    const std::vector<diag_tree::DiagTree::NodeInfo>& snapshot, const EventConfigMap& config);

}  // namespace diagnostic_center

#endif  // DIAGNOSTIC_CENTER_RECORD_BUILDER_H_
