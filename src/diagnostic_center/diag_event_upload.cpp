#include "diagnostic_center/diag_event_upload.h"

#include <cstdio>
#include <limits>
#include <mutex>
#include <utility>

#include "diagnostic_center/center_logger.h"

namespace diag_event_upload {

gpr_timespec UploadDeadline(std::chrono::system_clock::time_point now, int64_t seconds) {
  constexpr int64_t kNanosPerSecond = 1000000000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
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

std::string EscapeBinary(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\\') {
      out += "\\\\";
    } else if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof(hex), "\\x%02X", b);
      out += hex;
    }
  }
  return out;
}

DiagEventUploadClient::DiagEventUploadClient(const std::string& addr, int64_t deadline_s)
    : deadline_(deadline_s) {
  stub_ = task_manage::TaskManage::NewStub(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
}

DiagEventUploadClient::~DiagEventUploadClient() {
  // The owner joins the completion thread after Shutdown; if it never ran,
  // drain here so no call record outlives the client.
  Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq_.Next(&tag, &ok)) {
    auto* call = static_cast<AsyncClientCall*>(tag);
    {
      std::lock_guard<std::mutex> lock(calls_mutex_);
      calls_.erase(call);
    }
    delete call;
  }
}

void DiagEventUploadClient::UploadHistoryFailure(const manage_task_map::DiagEventInfo& info) {
  {
    std::shared_lock<std::shared_mutex> lock(shutdown_mutex_);
    if (shut_down_) {
      return;
    }
    AsyncClientCall* call = NewCall();
    call->response_reader = stub_->PrepareAsyncUploadHistoryFailure(&call->context, info, &cq_);
    StartCall(call);
  }
  LogInfo("send upload history failure, detail : " + info.DebugString());
}

void DiagEventUploadClient::UploadCurrentFailures(const manage_task_map::DiagEventInfoList& list) {
  std::shared_lock<std::shared_mutex> lock(shutdown_mutex_);
  if (shut_down_) {
    return;
  }
  AsyncClientCall* call = NewCall();
  call->response_reader = stub_->PrepareAsyncUploadCurrentFailures(&call->context, list, &cq_);
  StartCall(call);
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
  auto* call = new AsyncClientCall;
  call->context.set_deadline(UploadDeadline(std::chrono::system_clock::now(), deadline_));
  std::lock_guard<std::mutex> lock(calls_mutex_);
  calls_.insert(call);
  return call;
}

void DiagEventUploadClient::AsyncCompleteRpc() {
  void* tag = nullptr;
  bool ok = false;
  while (cq_.Next(&tag, &ok)) {
    auto* call = static_cast<AsyncClientCall*>(tag);
    {
      std::lock_guard<std::mutex> lock(calls_mutex_);
      calls_.erase(call);
    }
    if (ok && call->status.ok()) {
      LogInfo("event upload success");
    } else {
      // ok == false with an OK status means the reply did not parse: the
      // server's answer is unknown, so it is not a success.
      const bool unread = call->status.ok();
      const int code = static_cast<int>(unread ? grpc::StatusCode::INTERNAL : call->status.error_code());
      const std::string message = unread ? "upload reply could not be read" : call->status.error_message();
      const std::string detail = unread ? std::string() : EscapeBinary(call->status.error_details());
      LogError("ErrorUploadClient::AsyncCompleteRpc error code : " + std::to_string(code) +
               ", error_message : " + message + ", error_detail : " + detail);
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
    // A call against a hanging server would otherwise hold the queue open
    // until its deadline.
    std::lock_guard<std::mutex> calls_lock(calls_mutex_);
    for (AsyncClientCall* call : calls_) {
      call->context.TryCancel();
    }
  }
  cq_.Shutdown();
}

void DiagEventUploadClient::LogInfo(const std::string& line) const {
  diagnostic_center::DiagLogInfo("%s", line.c_str());
}

void DiagEventUploadClient::LogError(const std::string& line) const {
  diagnostic_center::DiagLogError("%s", line.c_str());
}

}  // namespace diag_event_upload
