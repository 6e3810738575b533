// The upload client against real gRPC servers on loopback.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "cloud/task_manage.grpc.pb.h"
#include "diagnostic_center/diag_event_upload.h"
#include "rclcpp/logging.hpp"

namespace {

using diag_event_upload::DiagEventUploadClient;
using manage_task_map::DiagEventInfo;
using manage_task_map::DiagEventInfoList;
using namespace std::chrono_literals;

constexpr const char* kSuccess = "event upload success";
constexpr const char* kErrorPrefix = "ErrorUploadClient::AsyncCompleteRpc error code : ";

// How a recording server answers.
struct Behaviour {
  enum Kind { kOk, kError, kHang } kind = kOk;
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  std::string details;
};

// Records every request and answers as its behaviour says. A hanging call
// waits until the client cancels it or gives up.
class RecordingService final : public task_manage::TaskManage::Service {
 public:
  explicit RecordingService(Behaviour b) : behaviour_(std::move(b)) {}

  grpc::Status UploadHistoryFailure(grpc::ServerContext* ctx, const DiagEventInfo* req,
                                    google::protobuf::Empty*) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      history_.push_back(*req);
    }
    return Answer(ctx);
  }
  grpc::Status UploadCurrentFailures(grpc::ServerContext* ctx, const DiagEventInfoList* req,
                                     google::protobuf::Empty*) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      current_.push_back(*req);
    }
    return Answer(ctx);
  }

  std::vector<DiagEventInfo> History() {
    std::lock_guard<std::mutex> lock(mutex_);
    return history_;
  }
  std::vector<DiagEventInfoList> Current() {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
  }

 private:
  grpc::Status Answer(grpc::ServerContext* ctx) {
    switch (behaviour_.kind) {
      case Behaviour::kOk:
        return grpc::Status::OK;
      case Behaviour::kError:
        return grpc::Status(behaviour_.code, behaviour_.message, behaviour_.details);
      case Behaviour::kHang:
        while (!ctx->IsCancelled()) {
          std::this_thread::sleep_for(5ms);
        }
        return grpc::Status(grpc::StatusCode::CANCELLED, "");
    }
    return grpc::Status::OK;
  }

  Behaviour behaviour_;
  std::mutex mutex_;
  std::vector<DiagEventInfo> history_;
  std::vector<DiagEventInfoList> current_;
};

// Answers every call OK with bytes that do not parse as a reply.
class BadReplyService final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Reactor : public grpc::ServerGenericBidiReactor {
     public:
      Reactor() { StartRead(&request_); }
      void OnReadDone(bool) override {
        grpc::Slice slice(std::string("\x08", 1));  // a field tag with its varint cut off
        reply_ = grpc::ByteBuffer(&slice, 1);
        StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
      }
      void OnDone() override { delete this; }

     private:
      grpc::ByteBuffer request_;
      grpc::ByteBuffer reply_;
    };
    return new Reactor;
  }
};

// A server on 127.0.0.1 with a port of the system's choosing.
class LoopbackServer {
 public:
  explicit LoopbackServer(grpc::Service* service, grpc::CallbackGenericService* generic = nullptr) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    if (service != nullptr) builder.RegisterService(service);
    if (generic != nullptr) builder.RegisterCallbackGenericService(generic);
    server_ = builder.BuildAndStart();
  }
  ~LoopbackServer() { Stop(); }
  void Stop() {
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now() + 100ms);
      server_.reset();
    }
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// Collects the lines logged while it lives, through the layer's output
// handler, as "I <message>" or "E <message>"; tests wait on them with a
// deadline. A line on another logger or at another level is kept with its
// name, so it fails the comparisons.
class LogCapture {
 public:
  LogCapture() {
    previous_ = rclcpp::detail::set_log_output_handler(
        [this](const rclcpp::detail::LogLocation&, int severity, const std::string& name, long long,
               const std::string& message, const std::string&) {
          std::string tag = "? " + name + " " + std::to_string(severity) + " ";
          if (name == "diagnostic_center" && severity == rclcpp::detail::LOG_SEVERITY_INFO) tag = "I ";
          if (name == "diagnostic_center" && severity == rclcpp::detail::LOG_SEVERITY_ERROR) tag = "E ";
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(tag + message);
          cv_.notify_all();
        });
  }
  ~LogCapture() { rclcpp::detail::set_log_output_handler(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Completion lines only (success or error), not the send lines.
  std::vector<std::string> Completions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return CompletionsLocked();
  }
  bool WaitForCompletions(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return CompletionsLocked().size() >= n; });
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::vector<std::string> CompletionsLocked() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find("send upload history failure") == std::string::npos) out.push_back(l);
    }
    return out;
  }
  rclcpp::detail::LogOutputHandler previous_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A client with its completion thread, stopped the way the node stops it.
class RunningClient {
 public:
  RunningClient(const std::string& addr, int64_t deadline_s) : client(addr, deadline_s) {
    thread_ = std::thread([this] { client.AsyncCompleteRpc(); });
  }
  ~RunningClient() { Stop(); }
  void Stop() {
    client.Shutdown();
    if (thread_.joinable()) thread_.join();
  }

  LogCapture log;
  DiagEventUploadClient client;

 private:
  std::thread thread_;
};

DiagEventInfo RaiseRecord(int32_t id) {
  DiagEventInfo info;
  info.set_event_id(id);
  info.set_level(static_cast<manage_task_map::FailureLevel>(2));
  info.set_model(static_cast<manage_task_map::FailureModel>(1));
  info.mutable_occur_time()->set_seconds(1765660202);
  info.set_event_desc("lidar lost");
  info.set_status(manage_task_map::EXIST_STATUS);
  info.set_failure_type(manage_task_map::HISTORY);
  info.set_event_influence("no mapping");
  info.set_handle_advise("check cable");
  info.set_visible_level(manage_task_map::FAE);
  return info;
}

// The port of a server that has gone: nothing listens there any more.
int DeadPort() {
  RecordingService service({});
  LoopbackServer server(&service);
  return server.port();
}

struct BehaviourCase {
  const char* name;
  enum Server { kRecording, kBareBase, kNone } server;
  Behaviour behaviour;
  int64_t deadline_s;
  std::string expected;  // completion line expected for each of the two calls
  bool whole_line;       // else only its beginning is fixed
};

// Each server behaviour gives exactly one completion line per call, and
// nothing is sent again afterwards.
TEST(UploadClient, OneCompletionLinePerCallForEveryServerBehaviour) {
  const std::string binary_details("\x00\x01" "ab\\\xff", 6);
  const std::string error = std::string("E ") + kErrorPrefix;
  const std::vector<BehaviourCase> cases = {
      {"ok", BehaviourCase::kRecording, {Behaviour::kOk}, 30, std::string("I ") + kSuccess, true},
      {"error with details", BehaviourCase::kRecording,
       {Behaviour::kError, grpc::StatusCode::RESOURCE_EXHAUSTED, "busy, try later", binary_details}, 30,
       error + "8, error_message : busy, try later, error_detail : \\x00\\x01ab\\\\\\xFF", true},
      {"bare service base", BehaviourCase::kBareBase, {}, 30, error + "12, error_message : , error_detail : ", true},
      {"nothing listening", BehaviourCase::kNone, {}, 30, error + "14, error_message : ", false},
      {"hanging server", BehaviourCase::kRecording, {Behaviour::kHang}, 1,
       error + "4, error_message : Deadline Exceeded, error_detail : ", true},
      // Against a server that never answers, so a fast reply cannot beat
      // the already expired deadline.
      {"deadline zero", BehaviourCase::kRecording, {Behaviour::kHang}, 0,
       error + "4, error_message : Deadline Exceeded, error_detail : ", true},
  };
  const std::string dead = "127.0.0.1:" + std::to_string(DeadPort());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingService recording(c.behaviour);
    task_manage::TaskManage::Service bare;
    LoopbackServer server(c.server == BehaviourCase::kBareBase ? static_cast<grpc::Service*>(&bare)
                                                               : static_cast<grpc::Service*>(&recording));
    RunningClient rc(c.server == BehaviourCase::kNone ? dead : server.Address(), c.deadline_s);
    rc.client.UploadHistoryFailure(RaiseRecord(17));
    rc.client.UploadCurrentFailures(DiagEventInfoList());
    ASSERT_TRUE(rc.log.WaitForCompletions(2, 5s));
    std::this_thread::sleep_for(300ms);  // room for a retry that must not come
    const auto lines = rc.log.Completions();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& l : lines) {
      if (c.whole_line) {
        EXPECT_EQ(l, c.expected);
      } else {
        EXPECT_EQ(l.rfind(c.expected, 0), 0u) << l;
      }
    }
    if (c.server == BehaviourCase::kRecording && c.deadline_s > 0) {
      EXPECT_EQ(recording.History().size(), 1u);
      EXPECT_EQ(recording.Current().size(), 1u);
    }
  }
}

// A reply the client cannot parse is not a success.
TEST(UploadClient, UnreadableReplyIsAnError) {
  BadReplyService generic;
  LoopbackServer server(nullptr, &generic);
  RunningClient rc(server.Address(), 30);
  rc.client.UploadHistoryFailure(RaiseRecord(17));
  ASSERT_TRUE(rc.log.WaitForCompletions(1, 5s));
  EXPECT_EQ(rc.log.Completions(),
            (std::vector<std::string>{std::string("E ") + kErrorPrefix +
                                      "13, error_message : upload reply could not be read, error_detail : "}));
}

TEST(UploadClient, ServerReceivesTheRecordsAsSent) {
  RecordingService recording({});
  LoopbackServer server(&recording);
  RunningClient rc(server.Address(), 30);

  const DiagEventInfo raise = RaiseRecord(17);
  DiagEventInfo clear = RaiseRecord(17);
  clear.set_status(manage_task_map::RECOVER_STATUS);
  clear.mutable_recover_time()->set_seconds(1765660300);
  DiagEventInfoList list;
  for (int32_t id : {5, -3, 1203}) {
    DiagEventInfo* item = list.add_diag_event_infos();
    *item = RaiseRecord(id);
    item->set_failure_type(manage_task_map::CURRENT);
  }

  rc.client.UploadHistoryFailure(raise);
  rc.client.UploadHistoryFailure(clear);
  rc.client.UploadCurrentFailures(list);
  rc.client.UploadCurrentFailures(DiagEventInfoList());  // a tick with no current failure
  ASSERT_TRUE(rc.log.WaitForCompletions(4, 5s));

  const auto history = recording.History();
  ASSERT_EQ(history.size(), 2u);
  // Both history calls may be in flight at once; match regardless of order.
  const bool in_order = google::protobuf::util::MessageDifferencer::Equals(history[0], raise);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(history[in_order ? 0 : 1], raise));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(history[in_order ? 1 : 0], clear));

  auto current = recording.Current();
  ASSERT_EQ(current.size(), 2u);
  if (current[0].diag_event_infos_size() == 0) std::swap(current[0], current[1]);
  google::protobuf::util::MessageDifferencer as_set;
  as_set.TreatAsSet(DiagEventInfoList::descriptor()->FindFieldByName("diag_event_infos"));
  EXPECT_TRUE(as_set.Compare(current[0], list));
  EXPECT_EQ(current[1].diag_event_infos_size(), 0);

  // One send line per history upload, with the record's text form.
  size_t send_lines = 0;
  for (const auto& l : rc.log.All()) {
    if (l == "I send upload history failure, detail : " + raise.DebugString() ||
        l == "I send upload history failure, detail : " + clear.DebugString()) {
      ++send_lines;
    }
  }
  EXPECT_EQ(send_lines, 2u);
}

// The caller never waits for the network, and its record is copied before
// the upload returns.
TEST(UploadClient, CallerReturnsAtOnceAndMayChangeTheRecord) {
  RecordingService hanging({Behaviour::kHang});
  LoopbackServer hang_server(&hanging);
  const std::string dead = "127.0.0.1:" + std::to_string(DeadPort());
  for (const std::string& addr : {hang_server.Address(), dead}) {
    SCOPED_TRACE(addr);
    RunningClient rc(addr, 30);
    DiagEventInfo info = RaiseRecord(17);
    DiagEventInfoList list;
    *list.add_diag_event_infos() = info;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
      rc.client.UploadHistoryFailure(info);
      rc.client.UploadCurrentFailures(list);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    info.set_event_id(99);
    list.mutable_diag_event_infos(0)->set_event_desc("changed");
    if (addr == hang_server.Address()) {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while ((hanging.History().size() < 10 || hanging.Current().size() < 10) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      for (const auto& h : hanging.History()) EXPECT_EQ(h.event_id(), 17);
      for (const auto& c : hanging.Current()) EXPECT_EQ(c.diag_event_infos(0).event_desc(), "lidar lost");
    }
  }
}

// Shutdown ends calls still waiting on a hanging server, so the completion
// thread can be joined at once instead of after the 30 s deadline.
TEST(UploadClient, ShutdownCancelsCallsInFlightAndDropsLaterUploads) {
  RecordingService hanging({Behaviour::kHang});
  LoopbackServer server(&hanging);
  RunningClient rc(server.Address(), 30);
  for (int i = 0; i < 3; ++i) rc.client.UploadHistoryFailure(RaiseRecord(i));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (hanging.History().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(hanging.History().size(), 3u);

  const auto start = std::chrono::steady_clock::now();
  rc.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  const auto lines = rc.log.Completions();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) EXPECT_EQ(l.rfind(std::string("E ") + kErrorPrefix + "1, ", 0), 0u) << l;

  rc.client.UploadHistoryFailure(RaiseRecord(4));  // after the stop: dropped, no crash
  rc.client.UploadCurrentFailures(DiagEventInfoList());
  rc.client.Shutdown();  // idempotent
  EXPECT_EQ(rc.log.Completions().size(), 3u);
  EXPECT_EQ(hanging.History().size(), 3u);
}

// A client destroyed with calls in flight and no completion thread frees
// them (the sanitizer build checks that nothing leaks).
TEST(UploadClient, DestroyedWithoutThreadFreesCallsInFlight) {
  RecordingService hanging({Behaviour::kHang});
  LoopbackServer server(&hanging);
  LogCapture quiet;
  auto client = std::make_unique<DiagEventUploadClient>(server.Address(), 30);
  client->UploadHistoryFailure(RaiseRecord(1));
  client->UploadCurrentFailures(DiagEventInfoList());
  const auto start = std::chrono::steady_clock::now();
  client.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(UploadClient, HugeDeadlineSaturatesInsteadOfExpiring) {
  RecordingService recording({});
  LoopbackServer server(&recording);
  for (int64_t deadline : {std::numeric_limits<int64_t>::max(), int64_t{9300000000}}) {
    SCOPED_TRACE(deadline);
    RunningClient rc(server.Address(), deadline);
    rc.client.UploadHistoryFailure(RaiseRecord(17));
    ASSERT_TRUE(rc.log.WaitForCompletions(1, 5s));
    EXPECT_EQ(rc.log.Completions(), (std::vector<std::string>{std::string("I ") + kSuccess}));
  }
}

TEST(UploadDeadline, AddsSecondsAndSaturates) {
  using std::chrono::system_clock;
  const system_clock::time_point now{std::chrono::nanoseconds(1765660202123456789)};
  struct Case {
    int64_t seconds;
    bool inf_future, inf_past;
    int64_t sec;
    int32_t nsec;
  } cases[] = {
      {30, false, false, 1765660232, 123456789},
      {0, false, false, 1765660202, 123456789},
      {-1765660203, false, false, -1, 123456789},
      {9223372036, true, false, 0, 0},  // past the int64 nanosecond range
      {std::numeric_limits<int64_t>::max(), true, false, 0, 0},
      {std::numeric_limits<int64_t>::min(), false, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    const gpr_timespec t = diag_event_upload::UploadDeadline(now, c.seconds);
    EXPECT_EQ(t.clock_type, c.inf_future || c.inf_past ? t.clock_type : GPR_CLOCK_REALTIME);
    if (c.inf_future) {
      EXPECT_EQ(gpr_time_cmp(t, gpr_inf_future(t.clock_type)), 0);
    } else if (c.inf_past) {
      EXPECT_EQ(gpr_time_cmp(t, gpr_inf_past(t.clock_type)), 0);
    } else {
      EXPECT_EQ(t.tv_sec, c.sec);
      EXPECT_EQ(t.tv_nsec, c.nsec);
    }
  }
}

TEST(EscapeBinary, KeepsPrintableAsciiAndEscapesTheRest) {
  EXPECT_EQ(diag_event_upload::EscapeBinary(""), "");
  EXPECT_EQ(diag_event_upload::EscapeBinary("plain text ~!"), "plain text ~!");
  EXPECT_EQ(diag_event_upload::EscapeBinary(std::string("a\0b\n\x7f\x80\xff\\", 8)),
            "a\\x00b\\x0A\\x7F\\x80\\xFF\\\\");
}

}  // namespace
