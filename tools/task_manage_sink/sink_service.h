#ifndef TASK_MANAGE_SINK_SINK_SERVICE_H_
#define TASK_MANAGE_SINK_SINK_SERVICE_H_

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include <grpcpp/grpcpp.h>

#include "cloud/task_manage.grpc.pb.h"

namespace task_manage_sink {

// How the sink answers every upload it receives.
struct SinkReply {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  std::string details;
  bool hang = false;  // never answer; wait until the caller gives up
};

// A TaskManage server for tests and demos: each UploadHistoryFailure and
// UploadCurrentFailures request is printed on stdout as one JSON line
// {"method":"<rpc>","request":<request as JSON>} and answered as `reply`
// says, without waiting for stdout to take the line. The other methods keep
// the base's UNIMPLEMENTED answer.
class SinkService final : public task_manage::TaskManage::Service {
 public:
  explicit SinkService(SinkReply reply);

  grpc::Status UploadHistoryFailure(grpc::ServerContext* context,
                                    const manage_task_map::DiagEventInfo* request,
                                    google::protobuf::Empty* response) override;
  grpc::Status UploadCurrentFailures(grpc::ServerContext* context,
                                     const manage_task_map::DiagEventInfoList* request,
                                     google::protobuf::Empty* response) override;

  // Releases hanging calls so the server can shut down.
  void Stop();

 private:
  grpc::Status Answer(grpc::ServerContext* context, const char* method,
                      const google::protobuf::Message& request);

  const SinkReply reply_;
  std::atomic<bool> stopping_{false};
  // Hanging calls sleep here between looks at their cancellation.
  std::mutex hang_mutex_;
  std::condition_variable hang_cv_;
};

// One JSON line (no trailing newline) for a received request.
std::string UploadJsonLine(const char* method, const google::protobuf::Message& request);

}  // namespace task_manage_sink

#endif  // TASK_MANAGE_SINK_SINK_SERVICE_H_
