#include "sink_service.h"

#include <chrono>
#include <utility>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "stdout_lines.h"

namespace task_manage_sink {

std::string UploadJsonLine(const char* method, const google::protobuf::Message& request) {
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = false;
  options.preserve_proto_field_names = true;
  std::string json;
  const auto status = google::protobuf::util::MessageToJsonString(request, &json, options);
  // The request goes in as protobuf printed it; only the text around it is
  // quoted here.
  const auto quote = [](const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string line = "{\"method\":" + quote(method) + ",";
  if (status.ok()) {
    line += "\"request\":" + json + "}";
  } else {
    line += "\"error\":" + quote(status.ToString()) + "}";
  }
  return line;
}

SinkService::SinkService(SinkReply reply) : reply_(std::move(reply)) {}

grpc::Status SinkService::UploadHistoryFailure(grpc::ServerContext* context,
                                               const manage_task_map::DiagEventInfo* request,
                                               google::protobuf::Empty* /*response*/) {
  return Answer(context, "UploadHistoryFailure", *request);
}

grpc::Status SinkService::UploadCurrentFailures(grpc::ServerContext* context,
                                                const manage_task_map::DiagEventInfoList* request,
                                                google::protobuf::Empty* /*response*/) {
  return Answer(context, "UploadCurrentFailures", *request);
}

void SinkService::Stop() {
  {
    std::lock_guard<std::mutex> lock(hang_mutex_);
    stopping_ = true;
  }
  hang_cv_.notify_all();
}

grpc::Status SinkService::Answer(grpc::ServerContext* context, const char* method,
                                 const google::protobuf::Message& request) {
  // Queued for stdout's own thread: a stdout that takes nothing costs
  // lines, not a thread per call.
  tools::StdoutLines::Get().Add(UploadJsonLine(method, request) + "\n");
  if (reply_.hang) {
    // A thread per hanging call: a short poll of each would, with a
    // thousand calls held, take the CPU that the client under test needs.
    std::unique_lock<std::mutex> lock(hang_mutex_);
    while (!stopping_ && !context->IsCancelled()) {
      hang_cv_.wait_for(lock, std::chrono::milliseconds(500));
    }
    return grpc::Status(grpc::StatusCode::CANCELLED, "sink stopped");
  }
  if (reply_.code == grpc::StatusCode::OK) {
    return grpc::Status::OK;
  }
  return grpc::Status(reply_.code, reply_.message, reply_.details);
}

}  // namespace task_manage_sink
