/*
 * Maps FSM status 1, 3 or 5 to 1, status 2 with sub-status 2 to 3, and everything else to 2.
 */
#include "diagnostic_center/robot_status.h"

namespace diagnostic_center {

int32_t DeriveRobotStatus(int32_t fsm_status, int32_t fsm_sub_status) {
  switch (fsm_status) {
    case 1:
    case 3:
    case 5:
      return 1;
    case 2:
      return fsm_sub_status == 2 ? 3 : 2;
    default:
      return 2;
  }
}

}  // namespace diagnostic_center
