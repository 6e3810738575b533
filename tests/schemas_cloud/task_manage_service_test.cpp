// The generated TaskManage service base and client stub, over a real
// channel on loopback: what an unimplemented server answers, and what a
// prepared asynchronous upload does and does not send.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/task_manage.grpc.pb.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Starts `service` on 127.0.0.1 with a port chosen by the system.
std::unique_ptr<grpc::Server> StartServer(grpc::Service* service, int* port) {
  // Port 0 lets the system choose a free port. gRPC writes the chosen port to *port during
  // BuildAndStart and leaves 0 if binding fails, which the caller checks.
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), port);
  builder.RegisterService(service);
  return builder.BuildAndStart();
}

// The channel is plain text to the same loopback address as the server.
std::unique_ptr<task_manage::TaskManage::Stub> Connect(int port) {
  return task_manage::TaskManage::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

// A ten-second limit, so a server that never answers fails the call instead of hanging the test.
void SetDeadline(grpc::ClientContext* ctx) { ctx->set_deadline(system_clock::now() + seconds(10)); }

TEST(TaskManageService, BaseAnswersEveryCallUnimplemented) {
  // The generated base service is registered as is, with no method overridden.
  task_manage::TaskManage::Service service;
  int port = 0;
  auto server = StartServer(&service, &port);
  ASSERT_NE(server, nullptr);
  ASSERT_GT(port, 0);
  auto stub = Connect(port);

  // Every call gets its own block and a fresh ClientContext, since a context serves one call only.
  // Results are gathered and checked afterwards, so one bad status does not hide the others.
  std::vector<std::pair<std::string, grpc::Status>> results;
  {
    grpc::ClientContext ctx;
    SetDeadline(&ctx);
    task_manage::SyncCronTaskResp resp;
    results.emplace_back("SyncCronTask", stub->SyncCronTask(&ctx, {}, &resp));
  }
  {
    grpc::ClientContext ctx;
    SetDeadline(&ctx);
    task_manage::UpdateRecordStatusResp resp;
    results.emplace_back("UpdateRecordStatus", stub->UpdateRecordStatus(&ctx, {}, &resp));
  }
  {
    grpc::ClientContext ctx;
    SetDeadline(&ctx);
    task_manage::TaskDataManageResp resp;
    results.emplace_back("TaskDataManage", stub->TaskDataManage(&ctx, {}, &resp));
  }
  {
    grpc::ClientContext ctx;
    SetDeadline(&ctx);
    google::protobuf::Empty resp;
    manage_task_map::DiagEventInfo req;
    // A non-default request, so the server receives a non-empty message and still answers without
    // reading it.
    req.set_event_id(3);
    results.emplace_back("UploadHistoryFailure", stub->UploadHistoryFailure(&ctx, req, &resp));
  }
  {
    grpc::ClientContext ctx;
    SetDeadline(&ctx);
    google::protobuf::Empty resp;
    results.emplace_back("UploadCurrentFailures", stub->UploadCurrentFailures(&ctx, {}, &resp));
  }
  {
    grpc::ClientContext ctx;
    SetDeadline(&ctx);
    robot_api_server::AddMsgRemindResp resp;
    results.emplace_back("AddMsgRemind", stub->AddMsgRemind(&ctx, {}, &resp));
  }

  for (const auto& [name, status] : results) {
    SCOPED_TRACE(name);
    // Every method of the base answers UNIMPLEMENTED with an empty message.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "");
  }
  server->Shutdown();
}

// Records the uploads it receives and answers OK.
class RecordingService final : public task_manage::TaskManage::Service {
 public:
  grpc::Status UploadHistoryFailure(grpc::ServerContext*, const manage_task_map::DiagEventInfo* req,
                                    google::protobuf::Empty*) override {
    // Handlers run on server threads while the test thread reads through history() and current(),
    // so both sides take mu_. The getters return copies taken under the lock.
    std::lock_guard<std::mutex> lock(mu_);
    history_.push_back(req->event_id());
    return grpc::Status::OK;
  }
  grpc::Status UploadCurrentFailures(grpc::ServerContext*,
                                     const manage_task_map::DiagEventInfoList* req,
                                     google::protobuf::Empty*) override {
    std::lock_guard<std::mutex> lock(mu_);
    // current_ stores the number of events in each received list, not the events themselves.
    current_.push_back(req->diag_event_infos_size());
    return grpc::Status::OK;
  }
  std::vector<int> history() {
    std::lock_guard<std::mutex> lock(mu_);
    return history_;
  }
  std::vector<int> current() {
    std::lock_guard<std::mutex> lock(mu_);
    return current_;
  }

 private:
  std::mutex mu_;
  std::vector<int> history_;
  std::vector<int> current_;
};

// Waits for the tag of one finished call on `cq`.
bool NextTag(grpc::CompletionQueue* cq, void* expected) {
  void* tag = nullptr;
  bool ok = false;
  const auto result = cq->AsyncNext(&tag, &ok, system_clock::now() + seconds(10));
  // True only when the next event is the expected tag and it completed with ok. A timeout, a queue
  // shutdown, a failed event or any other tag all count as failure.
  return result == grpc::CompletionQueue::GOT_EVENT && ok && tag == expected;
}

TEST(TaskManageService, PreparedUploadsCarryTheRequestAsPrepared) {
  RecordingService service;
  int port = 0;
  auto server = StartServer(&service, &port);
  ASSERT_NE(server, nullptr);
  auto stub = Connect(port);
  grpc::CompletionQueue cq;

  // Prepared and dropped without StartCall: must send nothing. gRPC never
  // frees the request buffer of a call that is not started, so keep the
  // leak checker off that one allocation.
  {
#if defined(__SANITIZE_ADDRESS__)
    // Only inside this block is the leak checker off, so the rest of the test is still checked for
    // leaks.
    __lsan::ScopedDisabler unstarted_call_leaks;
#endif
    grpc::ClientContext ctx;
    SetDeadline(&ctx);
    manage_task_map::DiagEventInfo req;
    req.set_event_id(99);
    // The call is prepared but never started; the reader and context are destroyed at the end of
    // the block.
    auto reader = stub->PrepareAsyncUploadHistoryFailure(&ctx, req, &cq);
    ASSERT_NE(reader, nullptr);
  }

  // The request is taken when the call is prepared; later changes and the
  // message's end do not reach the wire.
  grpc::ClientContext ctx;
  SetDeadline(&ctx);
  auto req = std::make_unique<manage_task_map::DiagEventInfo>();
  req->set_event_id(7);
  // Prepared with event 7. The request is then changed to 8 and destroyed before StartCall, and
  // the server must still record 7.
  auto reader = stub->PrepareAsyncUploadHistoryFailure(&ctx, *req, &cq);
  req->set_event_id(8);
  req.reset();
  google::protobuf::Empty reply;
  grpc::Status status;
  reader->StartCall();
  // Tags 1 and 2 tell apart the two calls that share cq.
  reader->Finish(&reply, &status, reinterpret_cast<void*>(1));
  ASSERT_TRUE(NextTag(&cq, reinterpret_cast<void*>(1)));
  EXPECT_TRUE(status.ok()) << status.error_message();

  grpc::ClientContext list_ctx;
  SetDeadline(&list_ctx);
  manage_task_map::DiagEventInfoList list;
  list.add_diag_event_infos()->set_event_id(1);
  list.add_diag_event_infos()->set_event_id(2);
  auto list_reader = stub->PrepareAsyncUploadCurrentFailures(&list_ctx, list, &cq);
  list_reader->StartCall();
  list_reader->Finish(&reply, &status, reinterpret_cast<void*>(2));
  ASSERT_TRUE(NextTag(&cq, reinterpret_cast<void*>(2)));
  EXPECT_TRUE(status.ok()) << status.error_message();

  EXPECT_EQ(service.history(), std::vector<int>{7});
  // A history of exactly {7} shows that the dropped call with 99 never arrived and that the change
  // to 8 was not sent. The current list records 2, the size of the list sent.
  EXPECT_EQ(service.current(), std::vector<int>{2});

  server->Shutdown();
  // The server shuts down first, then the queue. The queue is drained until Next returns false,
  // since gRPC requires a completion queue to be drained before it is destroyed.
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
}

}  // namespace
