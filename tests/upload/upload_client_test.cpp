// The upload client against real gRPC servers on loopback.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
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
#include "dc_text/text_escape.h"
#include "diagnostic_center/diag_event_upload.h"
#include "rclcpp/logging.hpp"
#include "wait.h"

namespace {

using diag_event_upload::DiagEventUploadClient;
using manage_task_map::DiagEventInfo;
using manage_task_map::DiagEventInfoList;
using namespace std::chrono_literals;
using test_support::WaitFor;

constexpr const char* kSuccess = "event upload success";
constexpr const char* kErrorPrefix = "ErrorUploadClient::AsyncCompleteRpc error code : ";

// How a recording server answers.
struct Behaviour {
  enum Kind { kOk, kError, kHang } kind = kOk;
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message{};
  std::string details{};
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

// Takes every call and answers none until Release (or the client cancels):
// a hanging server that costs no thread per call.
class HoldingService final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    class Reactor : public grpc::ServerGenericBidiReactor {
     public:
      Reactor(HoldingService* owner, std::string method)
          : owner_(owner), method_(std::move(method)) {
        StartRead(&request_);
      }
      void OnReadDone(bool ok) override {
        std::lock_guard<std::mutex> lock(owner_->mutex_);
        if (ok) ++owner_->received_[method_];
        if (!ok || cancelled_) {
          Finish(grpc::Status::CANCELLED);
        } else if (owner_->released_) {
          Finish(grpc::Status::OK);
        } else {
          owner_->held_.push_back(this);
        }
      }
      void OnCancel() override {
        std::lock_guard<std::mutex> lock(owner_->mutex_);
        cancelled_ = true;
        auto& held = owner_->held_;
        const auto it = std::find(held.begin(), held.end(), this);
        if (it != held.end()) {
          held.erase(it);
          Finish(grpc::Status::CANCELLED);
        }
      }
      void OnDone() override { delete this; }

     private:
      HoldingService* owner_;
      std::string method_;
      grpc::ByteBuffer request_;
      bool cancelled_ = false;  // under owner_->mutex_
    };
    return new Reactor(this, ctx->method());
  }

  // Answers the calls held (an empty reply is a valid Empty) and every later one.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    for (auto* r : held_) r->Finish(grpc::Status::OK);
    held_.clear();
  }
  int Received(const std::string& method) {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_[method];
  }

 private:
  std::mutex mutex_;
  bool released_ = false;
  std::vector<grpc::ServerGenericBidiReactor*> held_;
  std::map<std::string, int> received_;
};

// A server on 127.0.0.1 with a port of the system's choosing.
class LoopbackServer {
 public:
  explicit LoopbackServer(grpc::Service* service, grpc::CallbackGenericService* generic = nullptr,
                          int port = 0) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                             &port_);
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
          if (name == "diagnostic_center" && severity == rclcpp::detail::LOG_SEVERITY_INFO)
            tag = "I ";
          if (name == "diagnostic_center" && severity == rclcpp::detail::LOG_SEVERITY_ERROR)
            tag = "E ";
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
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred(lines_); });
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

size_t CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// Calls to a hanging server end only by this deadline or by a cancel. Tests
// of "does not wait" check the time against half of it, a margin no loaded
// machine or sanitizer build comes near, rather than against a speed.
constexpr int64_t kHangDeadlineS = 30;
constexpr std::chrono::seconds kWellBeforeTheDeadline{kHangDeadlineS / 2};

// A client with its completion thread and the lines it logs; stopped the
// way the node stops it.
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
  const std::string binary_details(
      "\x00\x01"
      "ab\\\xff",
      6);
  const std::string error = std::string("E ") + kErrorPrefix;
  const std::vector<BehaviourCase> cases = {
      {"ok", BehaviourCase::kRecording, {Behaviour::kOk}, 30, std::string("I ") + kSuccess, true},
      {"error with details",
       BehaviourCase::kRecording,
       {Behaviour::kError, grpc::StatusCode::RESOURCE_EXHAUSTED, "busy, try later", binary_details},
       30,
       error + "8, error_message : busy, try later, error_detail : \\x00\\x01ab\\\\\\xFF",
       true},
      // A message cannot forge a line of its own in the node's log.
      {"line break in the message",
       BehaviourCase::kRecording,
       {Behaviour::kError, grpc::StatusCode::ABORTED,
        "no\n[INFO] [1.0] [diagnostic_center]: event upload success\r", ""},
       30,
       error + "10, error_message : no\\n[INFO] [1.0] [diagnostic_center]: event upload "
               "success\\r, error_detail : ",
       true},
      {"bare service base",
       BehaviourCase::kBareBase,
       {},
       30,
       error + "12, error_message : , error_detail : ",
       true},
      {"nothing listening", BehaviourCase::kNone, {}, 30, error + "14, error_message : ", false},
      {"hanging server",
       BehaviourCase::kRecording,
       {Behaviour::kHang},
       1,
       error + "4, error_message : Deadline Exceeded, error_detail : ",
       true},
      // Against a server that never answers, so a fast reply cannot beat
      // the already expired deadline.
      {"deadline zero",
       BehaviourCase::kRecording,
       {Behaviour::kHang},
       0,
       error + "4, error_message : Deadline Exceeded, error_detail : ",
       true},
  };
  const std::string dead = "127.0.0.1:" + std::to_string(DeadPort());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingService recording(c.behaviour);
    task_manage::TaskManage::Service bare;
    LoopbackServer server(c.server == BehaviourCase::kBareBase
                              ? static_cast<grpc::Service*>(&bare)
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
            (std::vector<std::string>{
                std::string("E ") + kErrorPrefix +
                "13, error_message : upload reply could not be read, error_detail : "}));
}

TEST(UploadClient, ServerReceivesTheRecordsAsSent) {
  RecordingService recording({});
  LoopbackServer server(&recording);
  RunningClient rc(server.Address(), 30);

  // A configured text may hold line breaks; the text form escapes them.
  DiagEventInfo raise = RaiseRecord(17);
  raise.set_event_desc("lidar\n[ERROR] forged\xE2\x80\xA8");
  DiagEventInfo clear = raise;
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

  // One send line per history upload: the record's text form, whose lines
  // after the first start with a field name, two spaces or '}', whatever
  // the texts hold.
  std::vector<std::string> send_lines;
  for (const auto& l : rc.log.All()) {
    if (l.rfind("I send upload history failure", 0) == 0) send_lines.push_back(l);
  }
  ASSERT_EQ(send_lines.size(), 2u);
  if (send_lines[0].find("recover_time") != std::string::npos)
    std::swap(send_lines[0], send_lines[1]);
  EXPECT_EQ(send_lines[0], "I send upload history failure, detail : " + raise.DebugString());
  EXPECT_EQ(send_lines[1], "I send upload history failure, detail : " + clear.DebugString());
  for (const std::string& l : send_lines) {
    EXPECT_NE(l.find("\n  seconds: "), std::string::npos) << l;
    for (size_t at = l.find('\n'); at != std::string::npos; at = l.find('\n', at + 1)) {
      const std::string next = l.substr(at + 1, 2);
      EXPECT_TRUE(next.empty() || next == "  " || next[0] == '}' ||
                  std::islower(static_cast<unsigned char>(next[0])))
          << l;
    }
  }
}

// The caller never waits for the network (a hanging server would hold it
// until the deadline), and its record is copied before the upload returns.
TEST(UploadClient, CallerReturnsAtOnceAndMayChangeTheRecord) {
  RecordingService hanging({Behaviour::kHang});
  LoopbackServer hang_server(&hanging);
  const std::string dead = "127.0.0.1:" + std::to_string(DeadPort());
  for (const std::string& addr : {hang_server.Address(), dead}) {
    SCOPED_TRACE(addr);
    RunningClient rc(addr, kHangDeadlineS);
    DiagEventInfo info = RaiseRecord(17);
    DiagEventInfoList list;
    *list.add_diag_event_infos() = info;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
      rc.client.UploadHistoryFailure(info);
      rc.client.UploadCurrentFailures(list);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWellBeforeTheDeadline);
    info.set_event_id(99);
    list.mutable_diag_event_infos(0)->set_event_desc("changed");
    if (addr == hang_server.Address()) {
      WaitFor([&] { return hanging.History().size() >= 10 && hanging.Current().size() >= 10; }, 5s);
      for (const auto& h : hanging.History()) EXPECT_EQ(h.event_id(), 17);
      for (const auto& c : hanging.Current())
        EXPECT_EQ(c.diag_event_infos(0).event_desc(), "lidar lost");
    }
  }
}

// Shutdown ends calls still waiting on a hanging server, so the completion
// thread can be joined at once instead of after the 30 s deadline.
TEST(UploadClient, ShutdownCancelsCallsInFlightAndDropsLaterUploads) {
  RecordingService hanging({Behaviour::kHang});
  LoopbackServer server(&hanging);
  RunningClient rc(server.Address(), kHangDeadlineS);
  for (int i = 0; i < 3; ++i) rc.client.UploadHistoryFailure(RaiseRecord(i));
  WaitFor([&] { return hanging.History().size() >= 3; }, 5s);
  ASSERT_EQ(hanging.History().size(), 3u);

  const auto start = std::chrono::steady_clock::now();
  rc.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWellBeforeTheDeadline);
  const auto lines = rc.log.Completions();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines)
    EXPECT_EQ(l.rfind(std::string("E ") + kErrorPrefix + "1, ", 0), 0u) << l;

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
  auto client = std::make_unique<DiagEventUploadClient>(server.Address(), kHangDeadlineS);
  client->UploadHistoryFailure(RaiseRecord(1));
  client->UploadCurrentFailures(DiagEventInfoList());
  const auto start = std::chrono::steady_clock::now();
  client.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWellBeforeTheDeadline);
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

// The sum of the counts of the refusal lines that start with prefix.
uint64_t RefusedCount(const std::vector<std::string>& lines, const std::string& prefix) {
  uint64_t sum = 0;
  for (const auto& l : lines) {
    if (l.rfind(prefix, 0) == 0) sum += std::stoull(l.substr(prefix.size()));
  }
  return sum;
}

// Calls over the cap are not started, not logged as sent, and logged as
// refused with their count: at once for the first, then at most one line a
// second per upload kind, every refusal counted once, also when no refusal
// follows. Answers free the cap again.
TEST(UploadClient, CallsOverTheCapAreRefusedAndCounted) {
  const size_t cap = DiagEventUploadClient::kMaxCallsInFlight;
  const std::string kHistoryMethod = "/task_manage.TaskManage/UploadHistoryFailure";
  const std::string kCurrentMethod = "/task_manage.TaskManage/UploadCurrentFailures";
  const std::string refused_prefix =
      "E ErrorUploadClient::UploadHistoryFailure refused : calls in flight at the cap of " +
      std::to_string(cap) + ", refused calls : ";
  const std::string refused_current_prefix =
      "E ErrorUploadClient::UploadCurrentFailures refused : calls in flight at the cap of " +
      std::to_string(cap) + ", refused calls : ";
  HoldingService holding;
  LoopbackServer server(nullptr, &holding);
  RunningClient rc(server.Address(), 30);
  DiagEventUploadClient& client = rc.client;
  LogCapture& log = rc.log;

  for (size_t i = 0; i < cap; ++i)
    client.UploadHistoryFailure(RaiseRecord(static_cast<int32_t>(i)));
  ASSERT_TRUE(
      WaitFor([&] { return holding.Received(kHistoryMethod) == static_cast<int>(cap); }, 20s));

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    client.UploadHistoryFailure(RaiseRecord(i));
    if (i % 40 == 0) client.UploadCurrentFailures(DiagEventInfoList());
  }
  const auto refusing = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(log.WaitFor(
      [&](const std::vector<std::string>& lines) {
        return RefusedCount(lines, refused_prefix) == 200 &&
               RefusedCount(lines, refused_current_prefix) == 5;
      },
      5s));
  auto lines = log.All();
  const size_t bound =
      2 + static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(refusing).count());
  EXPECT_LE(CountPrefix(lines, refused_prefix), bound);
  EXPECT_LE(CountPrefix(lines, refused_current_prefix), bound);
  EXPECT_EQ(std::find_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.rfind(refused_prefix, 0) == 0; })
                ->substr(refused_prefix.size()),
            "1");
  EXPECT_EQ(CountPrefix(lines, "I send upload history failure"), cap);
  EXPECT_EQ(CountPrefix(lines, std::string("E ") + kErrorPrefix), 0u);

  holding.Release();
  ASSERT_TRUE(log.WaitFor(
      [&](const std::vector<std::string>& l) {
        return CountPrefix(l, std::string("I ") + kSuccess) == cap;
      },
      20s));
  client.UploadHistoryFailure(RaiseRecord(7));
  ASSERT_TRUE(
      WaitFor([&] { return holding.Received(kHistoryMethod) == static_cast<int>(cap) + 1; }, 5s));
  EXPECT_EQ(holding.Received(kCurrentMethod), 0);
  rc.Stop();
  lines = log.All();
  EXPECT_EQ(CountPrefix(lines, "I send upload history failure"), cap + 1);
  EXPECT_EQ(RefusedCount(lines, refused_prefix), 200u);
}

// Accepts connections and closes them at once, counting them: each is one
// failed connection attempt of a client.
class ClosingListener {
 public:
  ClosingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd_, 16) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10) == 1) {
          const int c = accept(fd_, nullptr, nullptr);
          if (c >= 0) {
            close(c);
            ++accepted_;
          }
        }
      }
    });
  }
  ~ClosingListener() { Close(); }
  void Close() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// After five failed connection attempts gRPC's own back-off waits 5 to 8 s
// before the next; the client's short back-off reaches a server that starts
// then at its next attempt, about a second later.
TEST(UploadClient, ServerStartingLateIsReachedAtTheNextAttempt) {
  ClosingListener listener;
  ASSERT_NE(listener.port(), 0);
  // Its log keeps the failures of the outage off the console.
  RunningClient rc("127.0.0.1:" + std::to_string(listener.port()), 30);
  DiagEventUploadClient& client = rc.client;
  const auto upload_until = [&](const std::function<bool()>& done,
                                std::chrono::milliseconds timeout) {
    return WaitFor(
        [&] {
          client.UploadCurrentFailures(DiagEventInfoList());
          std::this_thread::sleep_for(40ms);
          return done();
        },
        timeout);
  };
  EXPECT_TRUE(upload_until([&] { return listener.accepted() >= 5; }, 30s));
  listener.Close();

  RecordingService recording({});
  LoopbackServer server(&recording, nullptr, listener.port());
  ASSERT_EQ(server.port(), listener.port());
  EXPECT_TRUE(upload_until([&] { return !recording.Current().empty(); }, 3s));
}

// The forms a target may take (a scheme, an address list) reach the
// server. No host name: the system's c-ares (1.18) leaks a few bytes per
// lookup of a name from the hosts file, which fails the leak checker.
TEST(UploadClient, TargetFormsWithAPortReachTheServer) {
  RecordingService recording({});
  LoopbackServer server(&recording);
  const std::string port = std::to_string(server.port());
  const std::vector<std::string> targets = {
      "127.0.0.1:" + port,
      "dns:///127.0.0.1:" + port,
      "ipv4:127.0.0.1:" + port,
      "ipv4:127.0.0.1:" + port + ",127.0.0.1:" + port,
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    RunningClient rc(target, 30);
    rc.client.UploadCurrentFailures(DiagEventInfoList());
    ASSERT_TRUE(rc.log.WaitForCompletions(1, 5s));
    EXPECT_EQ(rc.log.Completions(), (std::vector<std::string>{std::string("I ") + kSuccess}));
  }
  EXPECT_EQ(recording.Current().size(), targets.size());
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

// A server's texts in the log follow the record lines' rule: line breaks,
// control bytes and invalid UTF-8 escaped, other UTF-8 kept.
TEST(EscapeRecordText, FollowsTheRecordLineRule) {
  EXPECT_EQ(dc_text::EscapeRecordText(""), "");
  EXPECT_EQ(dc_text::EscapeRecordText("plain text ~!"), "plain text ~!");
  EXPECT_EQ(dc_text::EscapeRecordText(std::string("a\0b\n\r\x7f\\", 7)), "a\\x00b\\n\\r\\x7F\\\\");
  EXPECT_EQ(dc_text::EscapeRecordText("caf\xE9 \u00e9\u2028\xE2\x80"),
            "caf\\xE9 \u00e9\\xE2\\x80\\xA8\\xE2\\x80");
}

}  // namespace
