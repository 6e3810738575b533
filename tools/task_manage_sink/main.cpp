// task_manage_sink: a TaskManage server on loopback that prints every upload
// it receives as one JSON line on stdout. For tests and demos.
//
//   task_manage_sink [--listen 127.0.0.1:PORT] [--code N] [--message TEXT]
//                    [--details TEXT] [--hang]
//
// PORT 0 picks a free port. The first stdout line is
// "task_manage_sink listening on 127.0.0.1:<port>". SIGINT or SIGTERM stops
// it (exit 0), whatever its stdout and stderr do; a stdout or stderr that
// is gone (`| head -1`) costs its lines, never the calls.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include <grpcpp/grpcpp.h>
#include <CLI/CLI.hpp>

#include "dc_text/text_escape.h"
#include "diagnostic_center/grpc_log.h"
#include "rclcpp/detail/standard_descriptors.hpp"
#include "rclcpp/logging.hpp"
#include "sink_service.h"
#include "stdout_lines.h"

namespace {

constexpr const char* kUsage =
    "usage: task_manage_sink [--listen 127.0.0.1:PORT] [--code N] [--message TEXT] [--details "
    "TEXT] [--hang]";

struct Options {
  std::string listen = "127.0.0.1:8899";
  task_manage_sink::SinkReply reply;
};

// One line of the sink's own on stderr, through the console buffer that
// gRPC's lines take too, so that neither cuts into the other.
void Report(const std::string& line) {
  rclcpp::detail::write_console_line(line, std::chrono::milliseconds(750));
}

[[noreturn]] void Fail(const std::string& what) {
  // The parser's text quotes the command line, which may hold anything.
  Report("task_manage_sink: " + dc_text::EscapeRecordText(what) + "\n" + kUsage);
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

// gRPC's own account of a failed bind is a long line of internal detail
// ahead of the sink's one line; what it logs while the server starts is
// dropped, anything else goes through the console buffer.
std::atomic<bool> starting{false};

void LogGrpc(gpr_log_func_args* args) {
  if (starting.load()) return;
  diagnostic_center::LogGrpcLine(args);
}

void ReportStdoutGone(int error) {
  // On stdout's thread, which must not wait for stderr as well.
  rclcpp::detail::write_console_line("task_manage_sink: stdout is gone (" +
                                         std::generic_category().message(error) +
                                         "): upload lines are no longer printed",
                                     std::chrono::milliseconds(0));
}

void ReportDropped(uint64_t dropped) {
  // On stdout's thread, which must not wait for stderr as well.
  rclcpp::detail::write_console_line("task_manage_sink: " + std::to_string(dropped) +
                                         " upload lines dropped: stdout did not take them",
                                     std::chrono::milliseconds(0));
}

Options ParseOptions(int argc, char** argv) {
  Options opt;
  CLI::App app("task_manage_sink", "task_manage_sink");
  app.set_help_flag("-h,--help");  // handled below: the usage text is our own
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Loopback only: this is a test server and must never be reachable from outside.
  app.add_option("--listen", opt.listen)
      ->check(CLI::Validator(
          [](std::string& text) {
            const std::string prefix = "127.0.0.1:";
            long port = 0;
            if (text.compare(0, prefix.size(), prefix) == 0 &&
                ParseInt(text.substr(prefix.size()), 0, 65535, &port)) {
              return std::string();
            }
            return "'" + text + "' is not 127.0.0.1:PORT with PORT 0..65535";
          },
          ""));
  app.add_option("--code", opt.reply.code)->check(CLI::Range(0, 16));
  app.add_option("--message", opt.reply.message);
  app.add_option("--details", opt.reply.details);
  app.add_flag("--hang", opt.reply.hang);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::printf("%s\n", kUsage);
    std::exit(0);
  } catch (const CLI::ParseError& e) {
    Fail(e.what());
  }
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  rclcpp::detail::open_standard_descriptors();
  // A stdout or stderr whose reader left fails its writes instead: the
  // sink goes on answering calls.
  std::signal(SIGPIPE, SIG_IGN);
  // Before the first gRPC object, whose grpc_init logs (GRPC_VERBOSITY=DEBUG)
  // and would write to a stderr that may take nothing.
  gpr_set_log_function(LogGrpc);
  const Options opt = ParseOptions(argc, argv);

  // Block the stop signals before gRPC starts its threads, then wait for
  // them on this thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  task_manage_sink::SinkService service(opt.reply);
  int port = 0;
  grpc::ServerBuilder builder;
  // Without this gRPC binds with SO_REUSEPORT, and a second sink would share
  // the port of one still running instead of failing.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(opt.listen, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  starting = true;
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  starting = false;
  if (!server || port == 0) {
    Report("task_manage_sink: cannot listen on " + opt.listen + " (address in use?)");
    return 1;
  }
  // Neither this line nor the upload lines wait for stdout: one that takes
  // nothing keeps neither the stop signals nor the calls waiting.
  tools::StdoutLines& out = tools::StdoutLines::Get();
  out.SetDropNotice(ReportDropped);
  out.SetGoneNotice(ReportStdoutGone);
  out.Add("task_manage_sink listening on 127.0.0.1:" + std::to_string(port) + "\n");

  int sig = 0;
  sigwait(&stop_signals, &sig);
  service.Stop();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server->Wait();
  // The lines of the last calls, if stdout takes them soon.
  out.Flush(std::chrono::steady_clock::now() + std::chrono::milliseconds(250));
  return 0;
}
