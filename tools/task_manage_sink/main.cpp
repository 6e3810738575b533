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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <CLI/CLI.hpp>

#include "sink_service.h"

namespace {

constexpr const char* kUsage =
    "usage: task_manage_sink [--listen 127.0.0.1:PORT] [--code N] [--message TEXT] [--details "
    "TEXT] [--hang]";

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

// The first of the arguments read that this tool does not take: one CLI11
// left over, or "--name=value", which CLI11 reads as an option and this tool
// never did (unless it is an option's value).
std::optional<std::string> FirstUnknown(const CLI::App& app, const std::vector<std::string>& args,
                                        size_t read) {
  std::vector<std::string> values;
  for (const CLI::Option* o : app.get_options())
    values.insert(values.end(), o->results().begin(), o->results().end());
  const std::vector<std::string> left = app.remaining();
  const auto end = args.begin() + static_cast<std::ptrdiff_t>(read);
  for (auto a = args.begin(); a != end; ++a) {
    if (!left.empty() && *a == left[0]) return *a;
    if (a->rfind("--", 0) == 0 && a->find('=') != std::string::npos &&
        std::count(args.begin(), end, *a) > std::count(values.begin(), values.end(), *a)) {
      return *a;
    }
  }
  return std::nullopt;
}

Options ParseOptions(int argc, char** argv) {
  Options opt;
  CLI::App app("task_manage_sink", "task_manage_sink");
  app.set_help_flag();  // the usage text is our own
  app.allow_extras();   // refused below with our own reason
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Help and a bad --code stop the reading where they stand.
  app.add_flag_callback("-h,--help", [] { throw CLI::CallForHelp(); })->trigger_on_parse();
  app.add_option("--listen", opt.listen);
  app.add_option_function<std::string>(
         "--code",
         [&opt](const std::string& text) {
           long code = 0;
           if (!ParseInt(text, 0, 16, &code)) {
             throw CLI::ValidationError("--code must be a gRPC status code 0..16, got '" + text +
                                        "'");
           }
           opt.reply.code = static_cast<grpc::StatusCode>(code);
         })
      ->trigger_on_parse();
  app.add_option("--message", opt.reply.message);
  app.add_option("--details", opt.reply.details);
  app.add_flag("--hang", opt.reply.hang);

  const std::vector<std::string> args(argv + 1, argv + argc);
  // CLI11 reads from the back; when it stops early, the rest stays unread.
  std::vector<std::string> unread(args.rbegin(), args.rend());
  size_t read = args.size();
  bool help = false;
  std::string error;
  try {
    app.parse(unread);
  } catch (const CLI::CallForHelp&) {
    help = true;
    read -= unread.size();
  } catch (const CLI::ArgumentMismatch&) {
    // Only an option at the very end runs out of values.
    error = args.back() + " needs a value";
  } catch (const CLI::ParseError& e) {
    error = e.what();
    read -= unread.size();
  }
  // Left to right: an unknown argument before the error or the help flag
  // comes first.
  if (auto a = FirstUnknown(app, args, read)) Fail("unknown argument '" + *a + "'");
  if (!error.empty()) Fail(error);
  if (help) {
    std::printf("%s\n", kUsage);
    std::exit(0);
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
    std::fprintf(stderr, "task_manage_sink: cannot listen on %s (address in use?)\n",
                 opt.listen.c_str());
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
