#ifndef DIAGNOSTIC_CENTER_DIAGNOSTIC_CENTER_H_
#define DIAGNOSTIC_CENTER_DIAGNOSTIC_CENTER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "diagnostic_center/center_logger.h"
#include "diagnostic_center/diag_tree.h"
#include "diagnostic_center/event_backlog.h"
#include "diagnostic_center/event_handler.h"
#include "diagnostic_center/event_queue.h"
#include "diagnostic_center/startup_error.h"
#include "quelvar_protocol/srv/diagnostic_srv.hpp"
#include "rclcpp/rclcpp.hpp"

namespace diag_event_upload {
class DiagEventUploadClient;
}

namespace diagnostic_center {

class DiagModCtrl;
class FsmSub;
class PublisherExceptionHandle;
class PublisherCurFailure;

// The node "diagnostic_center" and process-wide singleton: takes module
// events through one controller per module topic, keeps the diagnostic
// tree, publishes "exception_handle" and "current_failure", watches the
// robot status and answers "diagnostic_srv" (registered by main).
//
// Life: GetInstance creates it; main adds it to the executor, calls Init
// once, spins, and once spinning has ended calls HandleTakenEvents, has the
// recorder write what it holds, and calls Stop.
class DiagnosticCenter : public rclcpp::Node {
 public:
  using DiagnosticSrv = quelvar_protocol::srv::DiagnosticSrv;

  static std::shared_ptr<DiagnosticCenter> GetInstance();

  DiagnosticCenter();
  ~DiagnosticCenter() override;

  // Reads the parameters and creates every component in a fixed order.
  // Returns true; a failing step leaves as StartupError naming the step.
  bool Init();

  // Orderly stop, with the executor no longer spinning: has each
  // controller's subscription take what its reader still holds (at most
  // its history depth, and nothing once the backlog holds it back, so
  // neither a flood nor large texts hold the stop up), forwards
  // what the subscriptions have taken and handles the centre queue, in
  // order, as the timers would have (publication, record, uploads).
  void HandleTakenEvents();

  // Orderly end of what Init started that the executor does not own: shuts
  // the upload client down and joins its thread. Idempotent.
  void Stop();

  // Declares "diag_keep_his" and "ctrl_handle_space" and creates the
  // module controllers, then their timers.
  void ModCtrlInit();

  // Event-handling timer: drains the centre queue and handles each event;
  // then lets the subscriptions held back by a flood take again once the
  // backlog has fallen.
  void DiagEventHandle();

  // Robot-status timer: on a change of the derived status, logs it and
  // publishes one ExceptionHandle per current failure.
  void RobotStatusChangeCb();

  // Current-failure timer: publishes the ids of all current failures.
  void CurFailurePubCb();

  // Current-failure upload timer: sends every current failure as one list.
  void CurFailureUploadCb();

  // "diagnostic_srv": status 0 and the serialized ids of the current roots.
  bool DiagSrvCb(std::shared_ptr<DiagnosticSrv::Request> request,
                 std::shared_ptr<DiagnosticSrv::Response> response);

 private:
  // Names, in one WARN line, the remapping rules of the command line that
  // the node does not apply.
  void WarnUnappliedRemaps();

  // Hands a handled event to the recorder, which never makes it wait.
  void Record(const DiagnosticEvent& event);

  int32_t diag_keep_his_ = 100;
  int64_t ctrl_handle_space_ = 10;
  EventQueue event_queue_;
  // Events taken and not yet handled; the controllers hold pointers to it.
  EventBacklog event_backlog_;
  std::shared_ptr<rclcpp::CallbackGroup> center_handle_group_;
  std::shared_ptr<rclcpp::CallbackGroup> cur_failure_pub_group_;
  std::shared_ptr<rclcpp::CallbackGroup> robot_status_group_;
  std::shared_ptr<rclcpp::CallbackGroup> cur_failure_upload_group_;
  std::vector<std::shared_ptr<DiagModCtrl>> mod_ctrls_;
  std::shared_ptr<rclcpp::TimerBase> center_handle_timer_;
  std::shared_ptr<rclcpp::CallbackGroup> fsm_sub_group_;
  std::shared_ptr<FsmSub> fsm_sub_;
  std::shared_ptr<PublisherExceptionHandle> exception_handle_pub_;
  std::shared_ptr<PublisherCurFailure> cur_failure_pub_;
  std::shared_ptr<rclcpp::TimerBase> cur_failure_pub_timer_;
  std::shared_ptr<rclcpp::TimerBase> robot_status_timer_;
  diag_tree::DiagTree diag_tree_;
  int32_t robot_status_ = 1;
  std::shared_ptr<diag_event_upload::DiagEventUploadClient> upload_client_;
  std::shared_ptr<rclcpp::TimerBase> cur_failure_upload_timer_;
  std::thread upload_thread_;
  EventHandler event_handler_;
};

}  // namespace diagnostic_center

#endif  // DIAGNOSTIC_CENTER_DIAGNOSTIC_CENTER_H_
