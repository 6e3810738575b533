#include "sink_service.h"

#include <chrono>
#include <utility>

#include <google/protobuf/util/json_util.h>

namespace task_manage_sink {

namespace {

// Quotes text as a JSON string (for the error case only; requests go
// through protobuf's own printer).
std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", b);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string UploadJsonLine(const char* method, const google::protobuf::Message& request) {
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = false;
  options.preserve_proto_field_names = true;
  std::string json;
  const auto status = google::protobuf::util::MessageToJsonString(request, &json, options);
  std::string line = std::string("{\"method\":\"") + method + "\",";
  if (status.ok()) {
    line += "\"request\":" + json + "}";
  } else {
    line += "\"error\":" + JsonQuote(status.ToString()) + "}";
  }
  return line;
}

SinkService::SinkService(SinkReply reply, std::FILE* out) : reply_(std::move(reply)), out_(out) {}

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
  const std::string line = UploadJsonLine(method, request);
  {
    std::lock_guard<std::mutex> lock(out_mutex_);
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
  }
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
