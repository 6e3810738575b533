/*
 * Runs the diagnostic centre node. Init declares its parameters and builds, step by step, the
 * publishers, the upload client and its completion thread, one DiagModCtrl per module topic, the
 * fsm subscription, the periodic timers and the fault recorder. Events go from each controller's
 * inbox to event_queue_. DiagEventHandle drains that queue on its timer and feeds event_handler_,
 * whose hooks record events, publish exception handles and upload history. Other timers publish
 * and upload the current failures, and re-publish exception handles when the robot status changes.
 * HandleTakenEvents drains what is still pending at the stop. Stop shuts the upload client and
 * joins its thread.
 */
#include "diagnostic_center/diagnostic_center.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "dc_text/text_escape.h"
#include "diagnostic_center/center_logger.h"
#include "diagnostic_center/diag_event_upload.h"
#include "diagnostic_center/diag_mod_ctrl.h"
#include "diagnostic_center/event_config.h"
#include "diagnostic_center/event_config_loader.h"
#include "diagnostic_center/fault_recorder.h"
#include "diagnostic_center/fsm_sub.h"
#include "diagnostic_center/module_topics.h"
#include "diagnostic_center/publisher_cur_failure.h"
#include "diagnostic_center/publisher_exception_handle.h"
#include "diagnostic_center/record_builder.h"
#include "diagnostic_center/robot_status.h"
#include "rclcpp/detail/arguments.hpp"
#include "rclcpp/detail/signal_stack.hpp"
#include "rclcpp/exceptions.hpp"
#include "robot/diag_srv.pb.h"

namespace diagnostic_center {
namespace {

// Runs one start-up step; an error leaves it as one line naming the step.
template <typename F>
void RunStep(const std::string& step, F&& body) {
  // A StartupError is rethrown untouched, so a nested step keeps the innermost name. A failure
  // starting controller timers reads "module controllers: ...", not the outer timer step's name.
  try {
    body();
  } catch (const StartupError&) {
    throw;
  } catch (const std::exception& e) {
    throw StartupError(step + ": " + e.what());
  }
}

// Whole seconds of the system clock since the epoch, truncated.
int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() /
         1000000000LL;
}

}  // namespace

// The first call creates the instance, and later calls return the same one.
std::shared_ptr<DiagnosticCenter> DiagnosticCenter::GetInstance() {
  static std::shared_ptr<DiagnosticCenter> instance;
  if (!instance) instance = std::make_shared<DiagnosticCenter>();
  return instance;
}

// The hooks use exception_handle_pub_ and upload_client_, which are set only in Init, so no event
// may be handled before Init has built them.
DiagnosticCenter::DiagnosticCenter()
    : rclcpp::Node("diagnostic_center"),
      diag_tree_(event_config_map),
      event_handler_(diag_tree_, event_config_map,
                     EventHandler::Hooks{[this](const DiagnosticEvent& event) { Record(event); },
                                         [this](int32_t event_id) {
                                           quelvar_protocol::msg::ExceptionHandle msg;
                                           msg.event_id = event_id;
                                           exception_handle_pub_->publisher_->publish(msg);
                                         },
                                         [this](const manage_task_map::DiagEventInfo& info) {
                                           upload_client_->UploadHistoryFailure(info);
                                         },
                                         &WallSeconds}) {
  // From here on, DiagLog lines go under this node's logger name.
  SetCenterLogger(get_logger());
}

// Joins the upload thread before members are destroyed, since the thread uses the client.
DiagnosticCenter::~DiagnosticCenter() { Stop(); }

// Needs the object owned by a shared_ptr for shared_from_this. It returns true or throws
// StartupError. The publishers and upload client are built before the controllers and timers that
// lead to the hooks.
bool DiagnosticCenter::Init() {
  auto node = shared_from_this();
  const rcl_interfaces::msg::ParameterDescriptor descriptor;
  WarnUnappliedRemaps();

  RunStep("event configuration", [&] { LoadEventConfig(node); });
  RunStep("\"exception_handle\" publisher",
          [&] { exception_handle_pub_ = std::make_shared<PublisherExceptionHandle>(node); });
  RunStep("\"current_failure\" publisher",
          [&] { cur_failure_pub_ = std::make_shared<PublisherCurFailure>(node); });
  RunStep("upload client", [&] {
    const int64_t deadline =
        declare_parameter<int64_t>("diag_event_upload_deadline", 30, descriptor);
    const std::string addr =
        declare_parameter<std::string>("diag_event_upload_addr", "127.0.0.1:8899", descriptor);
    // The client throws std::invalid_argument on a bad address, which RunStep reports as "upload
    // client: ...".
    upload_client_ = std::make_shared<diag_event_upload::DiagEventUploadClient>(addr, deadline);
    // Joined by Stop, so the client outlives its thread.
    upload_thread_ = std::thread([client = upload_client_.get()] {
      rclcpp::detail::AlternateSignalStack stack;
      client->AsyncCompleteRpc();
    });
  });
  RunStep("module controllers", [&] { ModCtrlInit(); });
  RunStep("\"fsm_status\" subscription", [&] {
    center_handle_group_ =
        create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, true);
    cur_failure_pub_group_ =
        create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, true);
    fsm_sub_group_ = create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, true);
    fsm_sub_ = std::make_shared<FsmSub>(node, fsm_sub_group_, "fsm_status");
    cur_failure_upload_group_ =
        create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, true);
  });
  // The timer lambdas capture a raw pointer, so the timers must not outlive the centre.
  DiagnosticCenter* self = this;
  RunStep("\"center_handle_space\" timer", [&] {
    // The controllers' timers start just before the centre's: with equal
    // periods they fall due together, and the centre drains in the same
    // wake-up what the controllers forward.
    RunStep("module controllers", [&] {
      for (auto& ctrl : mod_ctrls_) ctrl->StartTimer();
    });
    // In milliseconds; the timers below take seconds.
    const int64_t ms = declare_parameter<int64_t>("center_handle_space", 10, descriptor);
    center_handle_timer_ = create_wall_timer(
        std::chrono::milliseconds(ms), [self]() { self->DiagEventHandle(); }, center_handle_group_);
  });
  RunStep("\"cur_failure_pub_space\" timer", [&] {
    const int64_t s = declare_parameter<int64_t>("cur_failure_pub_space", 1, descriptor);
    cur_failure_pub_timer_ = create_wall_timer(
        std::chrono::seconds(s), [self]() { self->CurFailurePubCb(); }, cur_failure_pub_group_);
  });
  RunStep("\"upload_cur_failures_space\" timer", [&] {
    const int64_t s = declare_parameter<int64_t>("upload_cur_failures_space", 10, descriptor);
    cur_failure_upload_timer_ = create_wall_timer(
        std::chrono::seconds(s), [self]() { self->CurFailureUploadCb(); },
        cur_failure_upload_group_);
  });
  RunStep("\"robot_status_change_detect_space\" timer", [&] {
    const int64_t s = declare_parameter<int64_t>("robot_status_change_detect_space", 1, descriptor);
    robot_status_group_ = create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, true);
    robot_status_timer_ = create_wall_timer(
        std::chrono::seconds(s), [self]() { self->RobotStatusChangeCb(); }, robot_status_group_);
  });
  RunStep("fault recorder", [&] {
    const std::string dir = declare_parameter<std::string>(
        "fault_record_dir", fault_recorder::kDefaultRecordDir, descriptor);
    const int64_t s = declare_parameter<int64_t>("fault_record_refresh_space", 10, descriptor);
    fault_recorder::FaultRecorder::GetInstance()->Init(node, dir, s);
  });
  return true;
}

// Warns once, listing each unapplied rule as 'a', 'b', escaped and shortened. It stays silent when
// there are no arguments or every rule applied.
void DiagnosticCenter::WarnUnappliedRemaps() {
  const auto args = get_node_base_interface()->get_context()->get_arguments();
  if (!args) return;
  std::string rules;
  for (const std::string& rule : rclcpp::detail::unapplied_remap_rules(*args)) {
    // A long rule is shown by its start, as other echoed values are.
    rules += (rules.empty() ? "'" : ", '") +
             dc_text::EscapeRecordText(rclcpp::detail::shown_text(rule)) + "'";
  }
  if (rules.empty()) return;
  RCLCPP_WARN(get_logger(),
              "remapping rules not applied, topic and service names are not remapped: %s",
              rules.c_str());
}

void DiagnosticCenter::HandleTakenEvents() {
  // Events the readers received but no executor thread took yet (new data
  // waits a little for a shared wake-up) were delivered before the stop too.
  // One from each topic in turn, at most one history from each, and none
  // from a topic held back: a take past the backlog's bounds holds its
  // topic back as when spinning. So publishers that keep sending, or large
  // texts, cannot hold the stop up: it handles the backlog's bound at most,
  // and every topic not flooding has its share of it.
  std::vector<size_t> left;
  // Each topic takes at most its Depth, which bounds the drain.
  for (auto& ctrl : mod_ctrls_) left.push_back(ctrl->Depth());
  for (bool more = true; more;) {
    more = false;
    for (size_t i = 0; i < mod_ctrls_.size(); ++i) {
      if (left[i] == 0) continue;
      if (mod_ctrls_[i]->TakeOneReceived()) {
        --left[i];
        more = true;
      } else {
        // A failed take (held back or nothing received) drops the topic for the rest of the drain.
        // With depths 3 and 1, round one takes from both and later rounds from the first only.
        left[i] = 0;
      }
    }
  }
  // Inboxes are forwarded before the final handling, so these events reach the handler too.
  for (auto& ctrl : mod_ctrls_) ctrl->ModEventHandle();
  DiagEventHandle();
}

// Safe to run twice: Shutdown returns early the second time, and join runs only while the thread
// is joinable.
void DiagnosticCenter::Stop() {
  if (upload_client_) upload_client_->Shutdown();
  if (upload_thread_.joinable()) upload_thread_.join();
}

void DiagnosticCenter::ModCtrlInit() {
  const rcl_interfaces::msg::ParameterDescriptor descriptor;
  // Also serves as each module subscription's depth; ctrl_handle_space_ is each controller's
  // period in ms.
  diag_keep_his_ =
      static_cast<int32_t>(declare_parameter<int64_t>("diag_keep_his", 100, descriptor));
  ctrl_handle_space_ = declare_parameter<int64_t>("ctrl_handle_space", 10, descriptor);
  auto node = shared_from_this();
  for (const char* topic : kModuleTopics) {
    mod_ctrls_.push_back(std::make_shared<DiagModCtrl>(node, topic, diag_keep_his_, &event_queue_,
                                                       ctrl_handle_space_, event_config_map,
                                                       &event_backlog_));
  }
}

void DiagnosticCenter::DiagEventHandle() {
  std::vector<DiagnosticEvent> events;
  {
    // The queue is moved out under the lock, so handling does not hold back the controllers'
    // forwarding.
    std::lock_guard<std::mutex> lock(event_queue_.mutex);
    events.assign(std::make_move_iterator(event_queue_.events.begin()),
                  std::make_move_iterator(event_queue_.events.end()));
    event_queue_.events.clear();
  }
  // Done with however the handling ends (an event it throws on, and the
  // ones after it, are lost), and timed: the backlog's bound follows the
  // handling's pace.
  struct Done {
    EventBacklog& backlog;
    const std::vector<DiagnosticEvent>& events;
    const EventBacklog::Clock::time_point start = EventBacklog::Clock::now();
    ~Done() {
      if (events.empty()) return;
      int64_t bytes = 0;
      for (const DiagnosticEvent& event : events) bytes += EventBacklog::Weigh(event);
      backlog.Handled(static_cast<int64_t>(events.size()), bytes,
                      EventBacklog::Clock::now() - start);
    }
  };
  {
    // Scoped so Handled runs before Review reads the new pace.
    const Done done{event_backlog_, events};
    for (const DiagnosticEvent& event : events) event_handler_.DiagEventHandle(event);
  }
  event_backlog_.Review();
}

void DiagnosticCenter::Record(const DiagnosticEvent& event) {
  fault_recorder::FaultRecorder::GetInstance()->PushRecord(event);
}

void DiagnosticCenter::RobotStatusChangeCb() {
  const TaskCenterFsmStatus fsm = fsm_sub_->Get();
  const int32_t status = DeriveRobotStatus(fsm.fsm_status, fsm.fsm_sub_status);
  // Nothing is sent unless the derived status changed.
  if (status == robot_status_) return;
  RCLCPP_INFO(CenterLogger(), "diag robot status %d to %d", robot_status_, status);
  robot_status_ = status;
  // Every current failure is re-sent as an exception handle under the new status.
  for (int32_t id : diag_tree_.GetCurFailureIds()) {
    quelvar_protocol::msg::ExceptionHandle msg;
    msg.event_id = id;
    exception_handle_pub_->publisher_->publish(msg);
  }
}

void DiagnosticCenter::CurFailurePubCb() {
  quelvar_protocol::msg::CurrentFailure msg;
  msg.event_ids = diag_tree_.GetCurFailureIds();
  msg.header.stamp = now();
  cur_failure_pub_->publisher_->publish(msg);
}

void DiagnosticCenter::CurFailureUploadCb() {
  // The snapshot is taken under the tree's shared lock, and the list is built after it is
  // released.
  const std::vector<diag_tree::DiagTree::NodeInfo> snapshot = diag_tree_.GetNodeInfos();
  upload_client_->UploadCurrentFailures(MakeCurrentFailureList(snapshot, event_config_map));
}

// The request is ignored; data carries the serialized root-cause ids, and status is always 0.
bool DiagnosticCenter::DiagSrvCb(std::shared_ptr<DiagnosticSrv::Request> /*request*/,
                                 std::shared_ptr<DiagnosticSrv::Response> response) {
  diag_srv::DiagSrvResp answer;
  for (int32_t id : diag_tree_.GetRootIds()) answer.add_root_cause_list(id);
  response->status = 0;
  std::string bytes;
  answer.SerializeToString(&bytes);
  response->data = std::move(bytes);
  return true;
}

}  // namespace diagnostic_center
