#ifndef DIAGNOSTIC_CENTER_DIAG_EVENT_UPLOAD_H_
#define DIAGNOSTIC_CENTER_DIAG_EVENT_UPLOAD_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include <google/protobuf/empty.pb.h>
#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>

#include "cloud/operate_diagnostic.pb.h"
#include "cloud/task_manage.grpc.pb.h"

namespace diag_event_upload {

// Deadline of a call started at `now` that may take `seconds`: now plus the
// seconds in nanoseconds, saturating. A sum past the int64 nanosecond range
// means "no deadline" (infinite future), one below it "already expired".
gpr_timespec UploadDeadline(std::chrono::system_clock::time_point now, int64_t seconds);

// Sends failure records to the task-management server through the
// TaskManage stub. Every call is fire-and-forget: the upload operations
// prepare and start one asynchronous call and return at once, without
// waiting for the network; AsyncCompleteRpc, on a thread of the caller's,
// logs each result ("event upload success" or the error line) and frees the
// call. Nothing is retried. The upload operations may be called from
// several threads at once.
//
// At most kMaxCallsInFlight calls are in flight at once: an upload over the
// cap is not started (and not logged as sent); the refusals are logged at
// ERROR, one line per upload kind and second at most, with their count.
//
// A lost connection is tried again about once a second (never less
// often), so uploads reach a server back from an outage within about two
// seconds.
//
// Stop: Shutdown() refuses further uploads (they are dropped), cancels the
// calls in flight and shuts the completion queue down; AsyncCompleteRpc
// then logs those calls (as cancelled) and returns once the queue is
// drained, after which the owner joins its thread. Destroy the client only
// after that.
class DiagEventUploadClient {
 public:
  // Far above what a healthy server keeps waiting (a call takes
  // milliseconds), low enough that a server which never answers costs a
  // few tens of MB (about 45 KB a call).
  static constexpr size_t kMaxCallsInFlight = 1000;

  // Makes the completion queue, a plaintext channel to addr (host:port) and
  // the stub. Contacts nobody: an unreachable address shows only in later
  // calls' results. Throws std::invalid_argument for a target that cannot
  // reach a server (TargetError). deadline_s is the time each call is allowed.
  DiagEventUploadClient(const std::string& addr, int64_t deadline_s);
  ~DiagEventUploadClient();

  DiagEventUploadClient(const DiagEventUploadClient&) = delete;
  DiagEventUploadClient& operator=(const DiagEventUploadClient&) = delete;

  // Starts UploadHistoryFailure with a serialized copy of info (the caller
  // may change or destroy it right after) and logs
  // "send upload history failure, detail : <DebugString>", the record's
  // text form over several lines.
  void UploadHistoryFailure(const manage_task_map::DiagEventInfo& info);

  // Starts UploadCurrentFailures with a serialized copy of list; logs
  // nothing itself.
  void UploadCurrentFailures(const manage_task_map::DiagEventInfoList& list);

  // Completion thread body; returns once the queue is shut down and drained.
  void AsyncCompleteRpc();

  // Idempotent; safe against uploads running on other threads.
  void Shutdown();

 private:
  struct AsyncClientCall {
    google::protobuf::Empty reply;
    grpc::ClientContext context;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<google::protobuf::Empty>> response_reader;
  };

  // Upload kinds, for counting refusals.
  enum Kind { kHistory = 0, kCurrent = 1, kKinds = 2 };

  // A stub's prepare operation for one kind of request.
  template <typename Request>
  using Prepare = std::unique_ptr<grpc::ClientAsyncResponseReader<google::protobuf::Empty>> (
      task_manage::TaskManage::Stub::*)(grpc::ClientContext*, const Request&,
                                        grpc::CompletionQueue*);

  // Starts one upload of `kind` unless the client is shut down or at its
  // cap (then the refusal is counted); true when the call was started.
  template <typename Request>
  bool Send(Kind kind, const Request& request, Prepare<Request> prepare);
  // Allocates a call record with its deadline and registers it in calls_;
  // nullptr when kMaxCallsInFlight calls are in flight already.
  AsyncClientCall* NewCall();
  // Starts a prepared call and hands its record to the completion thread.
  void StartCall(AsyncClientCall* call);
  // Counts a refused upload: logs at once when no refusal line was written
  // in the last second, else leaves it to the report alarm.
  void Refuse(Kind kind);
  // Logs the refusals counted and not yet logged, one line per kind.
  void ReportRefusalsLocked(std::chrono::steady_clock::time_point now);
  // Handles the report alarm's event on the completion queue.
  void OnReportAlarm();
  // Sets the report alarm to fire one second after the last refusal line.
  void ArmReportAlarmLocked(std::chrono::steady_clock::time_point now);

  std::unique_ptr<task_manage::TaskManage::Stub> stub_;
  grpc::CompletionQueue cq_;
  int64_t deadline_;
  // Shared by uploads, exclusive for Shutdown: no call can be started on
  // the queue once it is shut down (gRPC forbids that).
  std::shared_mutex shutdown_mutex_;
  bool shut_down_ = false;
  // Calls started and not yet completed, so Shutdown can cancel them
  // instead of waiting for their deadlines.
  std::mutex calls_mutex_;
  std::unordered_set<AsyncClientCall*> calls_;
  // Refusals not yet logged and when the last refusal line was written;
  // the alarm, while set, fires on cq_ one second after that line.
  std::mutex refusals_mutex_;
  uint64_t refused_[kKinds] = {0, 0};
  std::chrono::steady_clock::time_point last_report_;
  bool reported_ = false;
  bool alarms_closed_ = false;
  std::unique_ptr<grpc::Alarm> report_alarm_;
};

}  // namespace diag_event_upload

#endif  // DIAGNOSTIC_CENTER_DIAG_EVENT_UPLOAD_H_
