// task_manage_sink as a process: its port line, one JSON line per upload,
// its answer options, its refusal of non-loopback addresses, and its stop
// and its calls on a stdout or stderr that takes nothing or is gone.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "cloud/task_manage.grpc.pb.h"
#include "full_fifo.h"
#include "pipe_write_wait.h"
#include "temp_dir.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;

using test_support::ChildProcess;

// Reads the sink's first line and returns a stub connected to its port.
std::unique_ptr<task_manage::TaskManage::Stub> Connect(ChildProcess& sink) {
  const std::string first = sink.ReadStdoutLine(5s);
  std::smatch m;
  if (!std::regex_match(first, m,
                        std::regex("task_manage_sink listening on (127\\.0\\.0\\.1:[0-9]+)"))) {
    ADD_FAILURE() << "unexpected first line: '" << first << "'";
    return nullptr;
  }
  return task_manage::TaskManage::NewStub(
      grpc::CreateChannel(m[1].str(), grpc::InsecureChannelCredentials()));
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
  ChildProcess sink(TASK_MANAGE_SINK, {"--listen", "127.0.0.1:0"});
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
    EXPECT_TRUE(
        stub->UploadCurrentFailures(&ctx, manage_task_map::DiagEventInfoList(), &reply).ok());
  }

  // Each line parses back to the request it stands for.
  struct Expect {
    const char* method;
    const google::protobuf::Message* request;
  };
  const manage_task_map::DiagEventInfoList empty;
  for (const Expect& e :
       {Expect{"UploadHistoryFailure", &info}, Expect{"UploadCurrentFailures", &list},
        Expect{"UploadCurrentFailures", &empty}}) {
    const std::string line = sink.ReadStdoutLine(5s);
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
    ChildProcess sink(TASK_MANAGE_SINK, {"--listen", "127.0.0.1:0", "--code", "9", "--message",
                                         "not now", "--details", "d\x01"});
    auto stub = Connect(sink);
    ASSERT_NE(stub, nullptr);
    const grpc::Status s = Call(*stub, Record(), 5s);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(s.error_message(), "not now");
    EXPECT_EQ(s.error_details(), "d\x01");
    EXPECT_EQ(sink.ReadStdoutLine(2s).rfind("{\"method\":\"UploadHistoryFailure\"", 0), 0u);
  }
  {
    ChildProcess sink(TASK_MANAGE_SINK, {"--listen", "127.0.0.1:0", "--hang"});
    auto stub = Connect(sink);
    ASSERT_NE(stub, nullptr);
    // The deadline ends the call, whether the request got there in time or
    // not (on a busy machine it may not).
    EXPECT_EQ(Call(*stub, Record(), 300ms).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    // A call without a deadline gets there (its line) and no answer: only
    // the stop ends it, and does not wait for it.
    manage_task_map::DiagEventInfo unanswered = Record();
    unanswered.set_event_id(1204);
    grpc::ClientContext ctx;
    google::protobuf::Empty reply;
    grpc::Status pending;
    std::thread caller([&] { pending = stub->UploadHistoryFailure(&ctx, unanswered, &reply); });
    EXPECT_TRUE(sink.WaitForStdout("\"event_id\":1204", 30s)) << sink.Stdout();
    EXPECT_EQ(sink.Stop(SIGTERM, 30s), 0);
    caller.join();
    EXPECT_FALSE(pending.ok()) << "the hanging sink answered";
  }
}

TEST(TaskManageSink, RefusesBadOptionsInOneLine) {
  const std::vector<std::vector<std::string>> bad = {
      {"--listen", "[::]:8899"},                 // every interface: refused
      {"--listen", "task-server.example:8899"},  // not loopback: refused
      {"--listen", "127.0.0.1:70000"},
      {"--listen", "127.0.0.1:"},
      {"--code", "17"},
      {"--code", "x"},
      {"--bogus"},
      {"--listen"},
      {"--listen", "127.0.0.1:0", "--code", "x", "-h"},  // a bad value wins over help
      {"--listen", "127.0.0.1:1\n[ERROR] forged"},       // echoed escaped
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    ChildProcess sink(TASK_MANAGE_SINK, args);
    // A deadline for a busy machine's start, not a promise.
    EXPECT_EQ(sink.Stop(0, 30s), 2);
    const std::string err = sink.Stderr();
    EXPECT_EQ(err.rfind("task_manage_sink: ", 0), 0u) << err;
    // The reason, then the usage.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_EQ(sink.ReadStdoutLine(100ms), "");  // never listened
  }
}

// A port already taken, by a plain socket or by another sink, ends the
// sink at once with one line naming the address, and no listening line.
TEST(TaskManageSink, RefusesATakenPortInOneLine) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string by_socket = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  ChildProcess holder(TASK_MANAGE_SINK, {"--listen", "127.0.0.1:0"});
  const std::string first = holder.ReadStdoutLine(5s);
  const std::string prefix = "task_manage_sink listening on ";
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
  const std::string by_sink = first.substr(prefix.size());

  for (const std::string& taken : {by_socket, by_sink}) {
    SCOPED_TRACE(taken);
    ChildProcess sink(TASK_MANAGE_SINK, {"--listen", taken});
    EXPECT_EQ(sink.Stop(0, 5s), 1);
    EXPECT_EQ(sink.Stderr(),
              "task_manage_sink: cannot listen on " + taken + " (address in use?)\n");
    EXPECT_EQ(sink.ReadStdoutLine(100ms), "");
  }
  ::close(fd);
  EXPECT_EQ(holder.Stop(SIGTERM, 3s), 0);
}

TEST(TaskManageSink, HelpEndsTheArguments) {
  ChildProcess sink(TASK_MANAGE_SINK, {"-h", "--bogus"});
  EXPECT_EQ(sink.Stop(0, 3s), 0);
  EXPECT_EQ(sink.ReadStdoutLine(100ms).rfind("usage: task_manage_sink", 0), 0u);
}

}  // namespace

namespace {

// A loopback port nobody listens on now, for a sink whose listening line
// cannot be read.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no free port";
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A sink on a free port whose stdout is `fifo`, once it waits in a write to
// it (its listening line, on a full FIFO); null when it never does.
std::unique_ptr<ChildProcess> StartSinkOn(const test_support::FullFifo& fifo,
                                          std::string* address) {
  std::unique_ptr<ChildProcess> sink;
  // Another test may take the port meanwhile: the sink then ends at once.
  for (int attempt = 0; attempt < 3 && !sink; ++attempt) {
    *address = "127.0.0.1:" + std::to_string(FreePort());
    ChildProcess::Options options;
    options.program = TASK_MANAGE_SINK;
    options.args = {"--listen", *address};
    options.out = test_support::Output::ToFile(fifo.path());
    sink = std::make_unique<ChildProcess>(options);
    if (!test_support::WaitFor(
            [&] { return test_support::WaitsInPipeWrite(sink->pid()) || !sink->Running(); }, 15s)) {
      ADD_FAILURE() << "never wrote its listening line: " << sink->Stderr();
      return nullptr;
    }
    if (!sink->Running()) sink.reset();
  }
  return sink;
}

// Sends `info` in `count` calls at once; how many were answered OK within
// the deadline.
int CallsAnsweredOk(const std::string& address, const manage_task_map::DiagEventInfo& info,
                    int count) {
  auto stub = task_manage::TaskManage::NewStub(
      grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  struct Pending {
    grpc::ClientContext context;
    google::protobuf::Empty reply;
    grpc::Status status;
  };
  std::vector<Pending> calls(count);
  std::mutex mutex;
  std::condition_variable cv;
  int done = 0;
  for (Pending& call : calls) {
    call.context.set_deadline(std::chrono::system_clock::now() + 20s);
    stub->async()->UploadHistoryFailure(&call.context, &info, &call.reply,
                                        [&](grpc::Status status) {
                                          std::lock_guard<std::mutex> lock(mutex);
                                          call.status = std::move(status);
                                          ++done;
                                          cv.notify_all();
                                        });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return done == count; });  // the deadline ends each call
  }
  int answered = 0;
  for (const Pending& call : calls) answered += call.status.ok() ? 1 : 0;
  return answered;
}

// On a stdout that takes nothing, from its listening line on, the sink
// still answers every call at once (no handler waits for stdout, so none
// piles up behind it) and ends within a second of SIGINT.
TEST(TaskManageSink, AStalledStdoutHoldsUpNeitherCallsNorTheStop) {
  test_support::TempDir dir("sink_test_");
  const test_support::FullFifo stdout_fifo(dir);
  std::string address;
  const auto sink = StartSinkOn(stdout_fifo, &address);
  ASSERT_TRUE(sink) << "no free port";
  EXPECT_EQ(CallsAnsweredOk(address, Record(), 200), 200);
  EXPECT_EQ(sink->Stop(SIGINT, 5000ms), 0) << sink->Stderr();  // a second, with a margin
}

// Lines wait for such a stdout up to 64 MiB; later ones are dropped, and
// once stdout takes lines again one stderr line counts them: every call is
// either printed or counted.
TEST(TaskManageSink, LinesOverTheQueueAreDroppedAndCounted) {
  test_support::TempDir dir("sink_test_");
  const test_support::FullFifo stdout_fifo(dir);
  std::string address;
  const auto sink = StartSinkOn(stdout_fifo, &address);
  ASSERT_TRUE(sink) << "no free port";
  auto big = Record();
  big.set_event_desc(std::string(1 << 20, 'd'));
  constexpr int kCalls = 80;  // 80 MiB of lines
  ASSERT_EQ(CallsAnsweredOk(address, big, kCalls), kCalls);

  const int reader = ::open(stdout_fifo.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  size_t lines = 0;  // after the listening line
  long dropped = -1;
  const std::regex notice(
      "task_manage_sink: ([0-9]+) upload lines dropped: stdout did not take them\n");
  EXPECT_TRUE(test_support::WaitFor(
      [&] {
        char buf[1 << 16];
        ssize_t n;
        while ((n = ::read(reader, buf, sizeof buf)) > 0) lines += std::count(buf, buf + n, '\n');
        std::smatch m;
        const std::string err = sink->Stderr();
        if (dropped < 0 && std::regex_search(err, m, notice)) dropped = std::stol(m[1]);
        return dropped >= 0 && lines - 1 + static_cast<size_t>(dropped) == kCalls;
      },
      30s))
      << lines << " lines, " << dropped << " dropped";
  EXPECT_GT(dropped, 0);
  ::close(reader);
  EXPECT_EQ(sink->Stop(SIGINT, 5000ms), 0) << sink->Stderr();
}

// With gRPC's debug lines on, they take the console route from the first
// one (grpc_init's, before the server exists): on a stderr that takes
// nothing the sink still listens and stops, and on one that is read every
// line has the console's form.
TEST(TaskManageSink, GrpcDebugLinesTakeTheConsoleRouteFromTheFirst) {
  const std::map<std::string, std::string> env = {{"GRPC_VERBOSITY", "DEBUG"}};
  {
    test_support::TempDir dir("sink_test_");
    const test_support::FullFifo stderr_fifo(dir);
    // Taken as it comes: the other readers would read the FIFO, too.
    std::atomic<bool> listening{false};
    ChildProcess::Options options;
    options.program = TASK_MANAGE_SINK;
    options.args = {"--listen", "127.0.0.1:0"};
    options.env = env;
    options.err = test_support::Output::ToFile(stderr_fifo.path());
    options.on_stdout_line = [&](const std::string& line) {
      if (line.rfind("task_manage_sink listening on ", 0) == 0) listening = true;
    };
    ChildProcess sink(options);
    EXPECT_TRUE(test_support::WaitFor([&] { return listening.load(); }, 15s));
    EXPECT_EQ(sink.Stop(SIGINT, 5000ms), 0);
  }
  ChildProcess sink(TASK_MANAGE_SINK, {"--listen", "127.0.0.1:0"}, env);
  auto stub = Connect(sink);
  ASSERT_NE(stub, nullptr);
  EXPECT_TRUE(Call(*stub, Record(), 10s).ok());
  EXPECT_EQ(sink.Stop(SIGINT, 5000ms), 0);
  const std::string err = sink.Stderr();
  const std::regex console_line(R"(\[(DEBUG|INFO|ERROR)\] \[[0-9]+\.[0-9]{9}\] \[grpc\]: .*)");
  size_t lines = 0;
  for (size_t begin = 0, end; (end = err.find('\n', begin)) != std::string::npos;
       begin = end + 1, ++lines) {
    const std::string line = err.substr(begin, end - begin);
    EXPECT_TRUE(std::regex_match(line, console_line)) << line;
  }
  EXPECT_GT(lines, 0u) << "gRPC logged nothing at DEBUG";
}

// The first line a pipe gives, waiting up to `timeout`; "" when none.
std::string FirstLineOf(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string text;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready = {fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return "";
    char c = 0;
    if (::read(fd, &c, 1) != 1) return "";
    text += c;
  }
  return text.substr(0, text.size() - 1);
}

// A stdout or stderr that is gone (`task_manage_sink | head -1`, a
// descriptor not open for writing, a reader that left at once) costs the
// sink its lines, never its calls: every call is still answered, a gone
// stdout is said once on stderr when that takes lines, and SIGINT ends it
// with 0.
TEST(TaskManageSink, AGoneStdoutOrStderrEndsNeitherTheCallsNorTheSink) {
  enum class Stdout { kRead, kReadToFirstLine, kNotWritable };
  struct Row {
    const char* what;
    Stdout out;
    bool stderr_gone;    // a pipe whose reader left before the start
    const char* notice;  // the one stderr line, when stderr is read
  };
  const Row rows[] = {
      {"| head -1", Stdout::kReadToFirstLine, false,
       "task_manage_sink: stdout is gone (Broken pipe): upload lines are no longer printed"},
      {"stdout not open for writing", Stdout::kNotWritable, false,
       "task_manage_sink: stdout is gone (Bad file descriptor): upload lines are no longer "
       "printed"},
      {"stderr gone", Stdout::kRead, true, nullptr},
      {"both gone", Stdout::kReadToFirstLine, true, nullptr},
  };
  constexpr int kCalls = 20;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<ChildProcess> sink;
    std::string address;
    int out_pipe[2] = {-1, -1};
    int ended = -1;
    // Another test may take the port meanwhile: the sink then ends at once.
    for (int attempt = 0; attempt < 3 && !sink; ++attempt) {
      address = "127.0.0.1:" + std::to_string(FreePort());
      ChildProcess::Options options;
      options.program = TASK_MANAGE_SINK;
      options.args = {"--listen", address};
      // gRPC's debug lines give a gone stderr writes from the start.
      if (row.stderr_gone) options.env = {{"GRPC_VERBOSITY", "DEBUG"}};
      int err_pipe[2] = {-1, -1};
      int not_writable = -1;
      if (row.out == Stdout::kReadToFirstLine) {
        ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
        options.out = test_support::Output::Descriptor(out_pipe[1]);
      } else if (row.out == Stdout::kNotWritable) {
        not_writable = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(not_writable, 0);
        options.out = test_support::Output::Descriptor(not_writable);
      }
      if (row.stderr_gone) {
        ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
        ::close(err_pipe[0]);
        options.err = test_support::Output::Descriptor(err_pipe[1]);
      }
      sink = std::make_unique<ChildProcess>(options);
      if (out_pipe[1] >= 0) ::close(out_pipe[1]);
      if (err_pipe[1] >= 0) ::close(err_pipe[1]);
      if (not_writable >= 0) ::close(not_writable);
      // Listening: its first line, or the notice of its lost first line.
      bool listening = false;
      if (row.out == Stdout::kReadToFirstLine) {
        listening = FirstLineOf(out_pipe[0], 30s) == "task_manage_sink listening on " + address;
        ::close(out_pipe[0]);  // as `head -1` does
      } else if (row.out == Stdout::kRead) {
        listening = sink->ReadStdoutLine(30s) == "task_manage_sink listening on " + address;
      } else {
        listening = sink->WaitForStderr(row.notice, 30s);
      }
      if (!listening) {
        ASSERT_FALSE(sink->Running()) << "not listening: " << sink->Stderr();
        ended = sink->Stop(0, 0ms);
        sink.reset();
      }
    }
    ASSERT_TRUE(sink) << "never listened; the last one ended with " << ended;
    EXPECT_EQ(CallsAnsweredOk(address, Record(), kCalls), kCalls);
    if (row.notice != nullptr) {
      EXPECT_TRUE(sink->WaitForStderr(row.notice, 30s)) << sink->Stderr();
    }
    // Still answering after its lines failed.
    EXPECT_EQ(CallsAnsweredOk(address, Record(), kCalls), kCalls);
    if (row.out == Stdout::kRead) {
      EXPECT_TRUE(sink->WaitForOutput(
          [&](const std::string& out, const std::string&) {
            return std::count(out.begin(), out.end(), '\n') == 1 + 2 * kCalls;
          },
          30s))
          << sink->Stdout();
    }
    EXPECT_EQ(sink->Stop(SIGINT, 5000ms), 0) << sink->Stderr();
    if (row.notice != nullptr) {
      EXPECT_EQ(sink->Stderr(), std::string(row.notice) + "\n");
    }
  }
}

}  // namespace
