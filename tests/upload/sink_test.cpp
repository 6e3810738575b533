// task_manage_sink as a process: its port line, one JSON line per upload,
// its answer options and its refusal of non-loopback addresses.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "cloud/task_manage.grpc.pb.h"

namespace {

using namespace std::chrono_literals;

// The sink as a child process with its stdout on a pipe.
class SinkProcess {
 public:
  explicit SinkProcess(std::vector<std::string> args) {
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(TASK_MANAGE_SINK));
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(TASK_MANAGE_SINK, argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~SinkProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }

  // Next stdout line, or "" when none comes before the timeout.
  std::string ReadLine(std::chrono::milliseconds timeout) { return ReadLineFrom(out_fd_, out_buf_, timeout); }
  std::string ReadErrLine(std::chrono::milliseconds timeout) { return ReadLineFrom(err_fd_, err_buf_, timeout); }

  // Sends SIGTERM (unless sig is 0) and returns the exit status, or -1 when
  // the process does not end within the timeout.
  int Stop(int sig, std::chrono::milliseconds timeout) {
    if (sig != 0) kill(pid_, sig);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  static std::string ReadLineFrom(int fd, std::string& buf, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return "";
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[4096];
      const ssize_t n = read(fd, chunk, sizeof(chunk));
      if (n <= 0) return "";
      buf.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_buf_;
  std::string err_buf_;
};

// Starts the sink on a free port and returns a stub connected to it.
std::unique_ptr<task_manage::TaskManage::Stub> Connect(SinkProcess& sink) {
  const std::string first = sink.ReadLine(5s);
  std::smatch m;
  if (!std::regex_match(first, m, std::regex("task_manage_sink listening on (127\\.0\\.0\\.1:[0-9]+)"))) {
    ADD_FAILURE() << "unexpected first line: '" << first << "'";
    return nullptr;
  }
  return task_manage::TaskManage::NewStub(grpc::CreateChannel(m[1].str(), grpc::InsecureChannelCredentials()));
}

grpc::Status Call(task_manage::TaskManage::Stub& stub, const manage_task_map::DiagEventInfo& info,
                  std::chrono::milliseconds timeout) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  google::protobuf::Empty reply;
  return stub.UploadHistoryFailure(&ctx, info, &reply);
}

manage_task_map::DiagEventInfo Record() {
  manage_task_map::DiagEventInfo info;
  info.set_event_id(1203);
  info.set_event_desc("arm \"joint\" 3\nover-current");
  info.mutable_occur_time()->set_seconds(1765660202);
  info.set_status(manage_task_map::EXIST_STATUS);
  return info;
}

TEST(TaskManageSink, PrintsEachUploadAsOneJsonLineAndAnswersOk) {
  SinkProcess sink({"--listen", "127.0.0.1:0"});
  auto stub = Connect(sink);
  ASSERT_NE(stub, nullptr);

  const auto info = Record();
  EXPECT_TRUE(Call(*stub, info, 5s).ok());
  manage_task_map::DiagEventInfoList list;
  *list.add_diag_event_infos() = info;
  *list.add_diag_event_infos() = info;
  {
    grpc::ClientContext ctx;
    google::protobuf::Empty reply;
    EXPECT_TRUE(stub->UploadCurrentFailures(&ctx, list, &reply).ok());
  }
  {
    grpc::ClientContext ctx;
    google::protobuf::Empty reply;
    EXPECT_TRUE(stub->UploadCurrentFailures(&ctx, manage_task_map::DiagEventInfoList(), &reply).ok());
  }

  // Each line parses back to the request it stands for.
  struct Expect {
    const char* method;
    const google::protobuf::Message* request;
  };
  const manage_task_map::DiagEventInfoList empty;
  for (const Expect& e : {Expect{"UploadHistoryFailure", &info}, Expect{"UploadCurrentFailures", &list},
                          Expect{"UploadCurrentFailures", &empty}}) {
    const std::string line = sink.ReadLine(5s);
    const std::string head = std::string("{\"method\":\"") + e.method + "\",\"request\":";
    ASSERT_EQ(line.rfind(head, 0), 0u) << line;
    ASSERT_EQ(line.back(), '}');
    std::unique_ptr<google::protobuf::Message> parsed(e.request->New());
    const std::string json = line.substr(head.size(), line.size() - head.size() - 1);
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json, parsed.get()).ok()) << json;
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*parsed, *e.request)) << line;
  }
  EXPECT_EQ(sink.Stop(SIGTERM, 3s), 0);
}

TEST(TaskManageSink, AnswersWithTheGivenErrorOrHangs) {
  {
    SinkProcess sink({"--listen", "127.0.0.1:0", "--code", "9", "--message", "not now", "--details", "d\x01"});
    auto stub = Connect(sink);
    ASSERT_NE(stub, nullptr);
    const grpc::Status s = Call(*stub, Record(), 5s);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(s.error_message(), "not now");
    EXPECT_EQ(s.error_details(), "d\x01");
    EXPECT_EQ(sink.ReadLine(2s).rfind("{\"method\":\"UploadHistoryFailure\"", 0), 0u);
  }
  {
    SinkProcess sink({"--listen", "127.0.0.1:0", "--hang"});
    auto stub = Connect(sink);
    ASSERT_NE(stub, nullptr);
    EXPECT_EQ(Call(*stub, Record(), 300ms).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_EQ(sink.ReadLine(2s).rfind("{\"method\":\"UploadHistoryFailure\"", 0), 0u);
    // A call still hanging does not keep the sink from stopping.
    grpc::ClientContext ctx;
    google::protobuf::Empty reply;
    grpc::Status pending;
    std::thread caller([&] { pending = stub->UploadHistoryFailure(&ctx, Record(), &reply); });
    EXPECT_NE(sink.ReadLine(2s), "");
    EXPECT_EQ(sink.Stop(SIGTERM, 3s), 0);
    caller.join();
    EXPECT_FALSE(pending.ok());
  }
}

TEST(TaskManageSink, RefusesBadOptionsInOneLine) {
  const std::vector<std::vector<std::string>> bad = {
      {"--listen", "0.0.0.0:8899"},
      {"--listen", "192.168.1.2:8899"},
      {"--listen", "127.0.0.1:70000"},
      {"--listen", "127.0.0.1:"},
      {"--code", "17"},
      {"--code", "x"},
      {"--bogus"},
      {"--listen"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    SinkProcess sink(args);
    EXPECT_EQ(sink.Stop(0, 3s), 2);
    EXPECT_EQ(sink.ReadErrLine(1s).rfind("task_manage_sink: ", 0), 0u);
    EXPECT_EQ(sink.ReadLine(100ms), "");  // never listened
  }
}

}  // namespace
