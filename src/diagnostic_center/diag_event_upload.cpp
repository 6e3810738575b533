#include "diagnostic_center/diag_event_upload.h"

#include <cinttypes>
#include <cstdio>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/text_format.h>

#include "diagnostic_center/center_logger.h"
#include "diagnostic_center/text_escape.h"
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

// The port of one "host:port" or "[v6]:port"; false when none is given
// (a bare host, or a bare IPv6 address, whose colons are not a port's).
bool PortOf(std::string_view host_port, std::string_view* port) {
  if (!host_port.empty() && host_port[0] == '[') {
    const size_t close = host_port.find(']');
    if (close == std::string_view::npos || close + 1 >= host_port.size() ||
        host_port[close + 1] != ':') {
      return false;
    }
    *port = host_port.substr(close + 2);
    return true;
  }
  const size_t colon = host_port.find(':');
  if (colon == std::string_view::npos || host_port.find(':', colon + 1) != std::string_view::npos)
    return false;
  *port = host_port.substr(colon + 1);
  return true;
}

// What gRPC's dns resolver connects to: a decimal number from 1 to 65535,
// or "http" or "https", the only names it turns into a port itself (any
// other text becomes port 0).
bool UsablePort(std::string_view port) {
  if (port == "http" || port == "https") return true;
  if (port.empty()) return false;
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return value != 0;
}

// The schemes gRPC 1.51 registers a resolver for. A target of any other
// scheme ("DNS:", "a:", "localhost:") is read as a dns name as a whole.
bool RegisteredScheme(std::string_view scheme) {
  for (std::string_view known : {"dns", "ipv4", "ipv6", "unix", "unix-abstract", "vsock", "xds"}) {
    if (scheme == known) return true;
  }
  return false;
}

// The "host:port" parts of a target as gRPC's resolvers read them: a target
// without a registered scheme is one dns name ("localhost:8899",
// "[::1]:8899"); "dns:[//authority/]host:port"; "ipv4:" and "ipv6:" with a
// comma list. False for a target of another resolver (unix, unix-abstract,
// vsock, xds), which carries no port of ours.
bool HostPorts(std::string_view target, std::vector<std::string_view>* parts) {
  const size_t colon = target.find(':');
  const std::string_view scheme =
      colon == std::string_view::npos ? std::string_view() : target.substr(0, colon);
  if (!RegisteredScheme(scheme)) {
    parts->push_back(target);
    return true;
  }
  if (scheme != "dns" && scheme != "ipv4" && scheme != "ipv6") return false;
  std::string_view rest = target.substr(colon + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.compare(0, 2, "//") == 0) {
    const size_t path = rest.find('/', 2);
    // No name after the authority; ipv4 and ipv6 refuse an authority.
    if (path == std::string_view::npos || (scheme != "dns" && path != 2)) return true;
    rest = rest.substr(path);
  }
  if (scheme == "dns") {
    if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
    parts->push_back(rest);
    return true;
  }
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    if (!item.empty() && item[0] == '/') item.remove_prefix(1);
    if (!item.empty()) parts->push_back(item);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return true;
}

// A record's text form in one line, its UTF-8 texts as they are (protobuf's
// short form writes them as octal escapes).
std::string OneLineText(const google::protobuf::Message& message) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetUseUtf8StringEscaping(true);
  std::string text;
  printer.PrintToString(message, &text);
  if (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

const char* KindName(int kind) {
  return kind == 0 ? "UploadHistoryFailure" : "UploadCurrentFailures";
}

}  // namespace

std::string TargetPortError(const std::string& target) {
  // Without a port gRPC falls back to one no server of ours listens on, so
  // every upload would fail.
  constexpr const char* kNoPort = "no port given (host:port expected)";
  constexpr const char* kNoAddress = "no address given (host:port expected)";
  if (target.empty()) return kNoAddress;
  // gRPC takes "127.0.0.1:88\n99" as port 88; no target of ours holds one.
  for (char c : target) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return "control character in the address";
  }
  std::vector<std::string_view> host_ports;
  if (!HostPorts(target, &host_ports)) return std::string();
  if (host_ports.empty()) return kNoAddress;
  for (std::string_view host_port : host_ports) {
    std::string_view port;
    if (!PortOf(host_port, &port) || port.empty()) return kNoPort;
    if (!UsablePort(port)) {
      return "port '" + rclcpp::detail::shown_text(std::string(port)) +
             "' is not a number from 1 to 65535, http or https";
    }
  }
  return std::string();
}

DiagEventUploadClient::DiagEventUploadClient(const std::string& addr, int64_t deadline_s)
    : deadline_(deadline_s) {
  const std::string port_error = TargetPortError(addr);
  if (!port_error.empty()) {
    // The start-up line escapes the text; a long one is shown by its start.
    throw std::invalid_argument("parameter 'diag_event_upload_addr' is '" +
                                rclcpp::detail::shown_text(addr) + "': " + port_error);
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

void DiagEventUploadClient::UploadHistoryFailure(const manage_task_map::DiagEventInfo& info) {
  {
    std::shared_lock<std::shared_mutex> lock(shutdown_mutex_);
    if (shut_down_) {
      return;
    }
    AsyncClientCall* call = NewCall();
    if (call == nullptr) {
      Refuse(kHistory);
      return;
    }
    call->response_reader = stub_->PrepareAsyncUploadHistoryFailure(&call->context, info, &cq_);
    StartCall(call);
  }
  // One line, the configured texts in it escaped; built only when written.
  RCLCPP_INFO(diagnostic_center::CenterLogger(), "send upload history failure, detail : %s",
              diagnostic_center::EscapeRecordText(OneLineText(info)).c_str());
}

void DiagEventUploadClient::UploadCurrentFailures(const manage_task_map::DiagEventInfoList& list) {
  std::shared_lock<std::shared_mutex> lock(shutdown_mutex_);
  if (shut_down_) {
    return;
  }
  AsyncClientCall* call = NewCall();
  if (call == nullptr) {
    Refuse(kCurrent);
    return;
  }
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
    report_alarm_ = std::make_unique<grpc::Alarm>();
    report_alarm_->Set(&cq_, std::chrono::system_clock::now() + (last_report_ + 1s - now),
                       &report_alarm_);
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
    report_alarm_ = std::make_unique<grpc::Alarm>();
    report_alarm_->Set(&cq_, std::chrono::system_clock::now() + (last_report_ + 1s - now),
                       &report_alarm_);
  }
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
      const std::string message =
          unread ? "upload reply could not be read"
                 : diagnostic_center::EscapeRecordText(call->status.error_message());
      const std::string detail =
          unread ? std::string()
                 : diagnostic_center::EscapeRecordText(call->status.error_details());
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
