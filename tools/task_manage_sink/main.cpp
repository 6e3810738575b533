// task_manage_sink: a TaskManage server on loopback that prints every upload
// it receives as one JSON line on stdout. For tests and demos.
//
//   task_manage_sink [--listen 127.0.0.1:PORT] [--code N] [--message TEXT]
//                    [--details TEXT] [--hang]
//
// PORT 0 picks a free port. The first stdout line is
// "task_manage_sink listening on 127.0.0.1:<port>". SIGINT or SIGTERM stops
// it (exit 0).

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "sink_service.h"

namespace {

constexpr const char* kUsage =
    "usage: task_manage_sink [--listen 127.0.0.1:PORT] [--code N] [--message TEXT] [--details TEXT] [--hang]";

struct Options {
  std::string listen = "127.0.0.1:8899";
  task_manage_sink::SinkReply reply;
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "task_manage_sink: %s\n%s\n", what.c_str(), kUsage);
  std::exit(2);
}

bool ParseInt(const std::string& text, long min, long max, long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *value = v;
  return true;
}

Options ParseOptions(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--listen") {
      opt.listen = value();
    } else if (arg == "--code") {
      const std::string text = value();
      long code = 0;
      if (!ParseInt(text, 0, 16, &code)) Fail("--code must be a gRPC status code 0..16, got '" + text + "'");
      opt.reply.code = static_cast<grpc::StatusCode>(code);
    } else if (arg == "--message") {
      opt.reply.message = value();
    } else if (arg == "--details") {
      opt.reply.details = value();
    } else if (arg == "--hang") {
      opt.reply.hang = true;
    } else if (arg == "-h" || arg == "--help") {
      std::printf("%s\n", kUsage);
      std::exit(0);
    } else {
      Fail("unknown argument '" + arg + "'");
    }
  }
  // Loopback only: this is a test server and must never be reachable from outside.
  const std::string prefix = "127.0.0.1:";
  long port = 0;
  if (opt.listen.compare(0, prefix.size(), prefix) != 0 ||
      !ParseInt(opt.listen.substr(prefix.size()), 0, 65535, &port)) {
    Fail("--listen must be 127.0.0.1:PORT with PORT 0..65535, got '" + opt.listen + "'");
  }
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = ParseOptions(argc, argv);

  // Block the stop signals before gRPC starts its threads, then wait for
  // them on this thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  task_manage_sink::SinkService service(opt.reply, stdout);
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(opt.listen, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "task_manage_sink: cannot listen on %s (address in use?)\n", opt.listen.c_str());
    return 1;
  }
  std::printf("task_manage_sink listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  service.Stop();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server->Wait();
  return 0;
}
