#include "diagnostic_center/diag_event_upload.h"

#include <cinttypes>
#include <cstdio>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "dc_text/text_escape.h"
#include "diagnostic_center/center_logger.h"
#include "diagnostic_center/upload_target.h"
#include "rclcpp/exceptions.hpp"

namespace diag_event_upload {

gpr_timespec UploadDeadline(std::chrono::system_clock::time_point now, int64_t seconds) {
  constexpr int64_t kNanosPerSecond = 1000000000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t add_ns = 0;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &add_ns)) {
    return seconds > 0 ? gpr_inf_future(GPR_CLOCK_REALTIME) : gpr_inf_past(GPR_CLOCK_REALTIME);
  }
  int64_t sum = 0;
  if (__builtin_add_overflow(now_ns, add_ns, &sum) || sum == kMax || sum == kMin) {
    return add_ns > 0 ? gpr_inf_future(GPR_CLOCK_REALTIME) : gpr_inf_past(GPR_CLOCK_REALTIME);
  }
  gpr_timespec t;
  // Floor division keeps tv_nsec in [0, 1e9) for times before 1970 too.
  t.tv_sec = sum / kNanosPerSecond;
  int64_t rem = sum % kNanosPerSecond;
  if (rem < 0) {
    rem += kNanosPerSecond;
    t.tv_sec -= 1;
  }
  t.tv_nsec = static_cast<int32_t>(rem);
  t.clock_type = GPR_CLOCK_REALTIME;
  return t;
}

namespace {

using namespace std::chrono_literals;

const char* KindName(int kind) {
  return kind == 0 ? "UploadHistoryFailure" : "UploadCurrentFailures";
}

}  // namespace

DiagEventUploadClient::DiagEventUploadClient(const std::string& addr, int64_t deadline_s)
    : deadline_(deadline_s) {
  const std::string target_error = TargetError(addr);
  if (!target_error.empty()) {
    // The start-up line escapes the text; a long one is shown by its start.
    throw std::invalid_argument("parameter 'diag_event_upload_addr' is '" +
                                rclcpp::detail::shown_text(addr) + "': " + target_error);
  }
  grpc::ChannelArguments args;
  // gRPC's own back-off between connection attempts grows to two minutes,
  // and calls fail at once until the next attempt: a server back after an
  // outage would miss every upload of that time.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  stub_ = task_manage::TaskManage::NewStub(
      grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args));
}

DiagEventUploadClient::~DiagEventUploadClient() {
  // The owner joins the completion thread after Shutdown; if it never ran,
  // drain here so no call record outlives the client.
  Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq_.Next(&tag, &ok)) {
    if (tag == &report_alarm_) {
      OnReportAlarm();
      continue;
    }
    auto* call = static_cast<AsyncClientCall*>(tag);
    {
      std::lock_guard<std::mutex> lock(calls_mutex_);
      calls_.erase(call);
    }
    delete call;
  }
}

template <typename Request>
bool DiagEventUploadClient::Send(Kind kind, const Request& request, Prepare<Request> prepare) {
  std::shared_lock<std::shared_mutex> lock(shutdown_mutex_);
  if (shut_down_) {
    return false;
  }
  AsyncClientCall* call = NewCall();
  if (call == nullptr) {
    Refuse(kind);
    return false;
  }
  call->response_reader = (stub_.get()->*prepare)(&call->context, request, &cq_);
  StartCall(call);
  return true;
}

void DiagEventUploadClient::UploadHistoryFailure(const manage_task_map::DiagEventInfo& info) {
  if (!Send(kHistory, info, &task_manage::TaskManage::Stub::PrepareAsyncUploadHistoryFailure)) {
    return;
  }
  // The text form escapes every string value, so of its several lines each
  // later one starts with a field name, two spaces or '}'.
  diagnostic_center::DiagLogInfo("send upload history failure, detail : %s",
                                 info.DebugString().c_str());
}

void DiagEventUploadClient::UploadCurrentFailures(const manage_task_map::DiagEventInfoList& list) {
  Send(kCurrent, list, &task_manage::TaskManage::Stub::PrepareAsyncUploadCurrentFailures);
}

void DiagEventUploadClient::StartCall(AsyncClientCall* call) {
  // The completion thread takes each record under the same mutex, so what
  // is written here is ordered before it reads and frees the record; the
  // completion queue orders it too, but out of ThreadSanitizer's sight.
  std::lock_guard<std::mutex> lock(calls_mutex_);
  call->response_reader->StartCall();
  call->response_reader->Finish(&call->reply, &call->status, call);
}

DiagEventUploadClient::AsyncClientCall* DiagEventUploadClient::NewCall() {
  std::lock_guard<std::mutex> lock(calls_mutex_);
  // Against a server that never answers, each call would hold its memory
  // until its deadline, and the node's memory would grow with the rate.
  if (calls_.size() >= kMaxCallsInFlight) return nullptr;
  auto* call = new AsyncClientCall;
  call->context.set_deadline(UploadDeadline(std::chrono::system_clock::now(), deadline_));
  calls_.insert(call);
  return call;
}

void DiagEventUploadClient::Refuse(Kind kind) {
  // Runs under the shared shutdown lock, so the alarm is never set on a
  // queue that has been shut down.
  std::lock_guard<std::mutex> lock(refusals_mutex_);
  ++refused_[kind];
  const auto now = std::chrono::steady_clock::now();
  if (!reported_ || now - last_report_ >= 1s) {
    ReportRefusalsLocked(now);
  } else if (!report_alarm_) {
    // The count of the rest of this second is logged when it is over, also
    // if no refusal follows.
    ArmReportAlarmLocked(now);
  }
}

void DiagEventUploadClient::ReportRefusalsLocked(std::chrono::steady_clock::time_point now) {
  for (int kind = 0; kind < kKinds; ++kind) {
    if (refused_[kind] == 0) continue;
    diagnostic_center::DiagLogError(
        "ErrorUploadClient::%s refused : calls in flight at the cap of %zu, refused calls : "
        "%" PRIu64,
        KindName(kind), kMaxCallsInFlight, refused_[kind]);
    refused_[kind] = 0;
  }
  last_report_ = now;
  reported_ = true;
}

void DiagEventUploadClient::OnReportAlarm() {
  std::lock_guard<std::mutex> lock(refusals_mutex_);
  report_alarm_.reset();
  if (refused_[kHistory] + refused_[kCurrent] == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (alarms_closed_ || now - last_report_ >= 1s) {
    ReportRefusalsLocked(now);
  } else {
    // A refusal logged a line since the alarm was set: wait for its second.
    ArmReportAlarmLocked(now);
  }
}

void DiagEventUploadClient::ArmReportAlarmLocked(std::chrono::steady_clock::time_point now) {
  report_alarm_ = std::make_unique<grpc::Alarm>();
  report_alarm_->Set(&cq_, std::chrono::system_clock::now() + (last_report_ + 1s - now),
                     &report_alarm_);
}

void DiagEventUploadClient::AsyncCompleteRpc() {
  void* tag = nullptr;
  bool ok = false;
  while (cq_.Next(&tag, &ok)) {
    if (tag == &report_alarm_) {
      OnReportAlarm();
      continue;
    }
    auto* call = static_cast<AsyncClientCall*>(tag);
    {
      std::lock_guard<std::mutex> lock(calls_mutex_);
      calls_.erase(call);
    }
    if (ok && call->status.ok()) {
      diagnostic_center::DiagLogInfo("event upload success");
    } else {
      // ok == false with an OK status means the reply did not parse: the
      // server's answer is unknown, so it is not a success.
      const bool unread = call->status.ok();
      const int code =
          static_cast<int>(unread ? grpc::StatusCode::INTERNAL : call->status.error_code());
      // The server's texts may hold anything, a line break included.
      const std::string message = unread ? "upload reply could not be read"
                                         : dc_text::EscapeRecordText(call->status.error_message());
      const std::string detail =
          unread ? std::string() : dc_text::EscapeRecordText(call->status.error_details());
      diagnostic_center::DiagLogError(
          "ErrorUploadClient::AsyncCompleteRpc error code : %d, error_message : %s, "
          "error_detail : %s",
          code, message.c_str(), detail.c_str());
    }
    delete call;
  }
}

void DiagEventUploadClient::Shutdown() {
  std::unique_lock<std::shared_mutex> lock(shutdown_mutex_);
  if (shut_down_) {
    return;
  }
  shut_down_ = true;
  {
    // The alarm's event (cancelled) makes the completion thread log the
    // refusals still counted; no alarm is set after this.
    std::lock_guard<std::mutex> refusals_lock(refusals_mutex_);
    alarms_closed_ = true;
    if (report_alarm_) report_alarm_->Cancel();
  }
  {
    // A call against a hanging server would otherwise hold the queue open
    // until its deadline.
    std::lock_guard<std::mutex> calls_lock(calls_mutex_);
    for (AsyncClientCall* call : calls_) {
      call->context.TryCancel();
    }
  }
  cq_.Shutdown();
}

}  // namespace diag_event_upload
