#ifndef DIAGNOSTIC_CENTER_ROBOT_STATUS_H_
#define DIAGNOSTIC_CENTER_ROBOT_STATUS_H_

#include <cstdint>

namespace diagnostic_center {

// Robot status (1, 2 or 3) from the task centre's state-machine status and
// sub-status: 1, 3 and 5 give 1; 2 gives 3 with sub-status 2, else 2;
// every other status gives 2.
int32_t DeriveRobotStatus(int32_t fsm_status, int32_t fsm_sub_status);

}  // namespace diagnostic_center

#endif  // DIAGNOSTIC_CENTER_ROBOT_STATUS_H_
