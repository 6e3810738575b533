#include "rclcpp/context.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "dds_participant.hpp"
#include "rclcpp/detail/arguments.hpp"
#include "rclcpp/detail/executable.hpp"
#include "rclcpp/detail/signal_stack.hpp"
#include "rclcpp/detail/standard_descriptors.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/utilities.hpp"

namespace rclcpp {

Context::Context() = default;
Context::~Context() = default;

void Context::init(int argc, char const* const argv[], const InitOptions&) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (valid_) throw std::runtime_error("context is already initialized");
  auto args = std::make_shared<detail::ParsedArguments>(detail::parse_arguments(argc, argv));
  detail::apply_log_levels(*args);
  arguments_ = std::move(args);
  shutdown_reason_.clear();
  valid_ = true;
}

bool Context::is_valid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return valid_;
}

bool Context::shutdown(const std::string& reason) {
  std::vector<OnShutdownCallback> callbacks;
  std::shared_ptr<detail::Participant> participant;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!valid_) return false;
    valid_ = false;
    shutdown_reason_ = reason;
    callbacks.swap(on_shutdown_);
    // Entities that still exist keep the participant alive; a new init()
    // gets a new one (and reads the domain again).
    participant.swap(participant_);
  }
  detail::notify_executors(true);
  for (auto& cb : callbacks) cb();
  return true;
}

std::string Context::shutdown_reason() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shutdown_reason_;
}

void Context::on_shutdown(OnShutdownCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_shutdown_.push_back(std::move(callback));
}

std::shared_ptr<const detail::ParsedArguments> Context::get_arguments() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return arguments_;
}

std::shared_ptr<detail::Participant> Context::get_participant() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!valid_) throw std::runtime_error("the context is not initialized or already shut down");
  if (!participant_) {
    // rcl's default enclave is the root one.
    const std::string enclave =
        (arguments_ && !arguments_->enclave.empty()) ? arguments_->enclave : "/";
    participant_ =
        std::make_shared<detail::Participant>(detail::DomainSettings::from_environment(), enclave);
  }
  return participant_;
}

namespace contexts {

Context::SharedPtr get_global_default_context() {
  // Never destroyed: objects with static lifetime may still use it at exit.
  static auto* context = new Context::SharedPtr(std::make_shared<Context>());
  return *context;
}

}  // namespace contexts

// --------------------------------------------------------------- signals
//
// The handler only writes the signal number into a pipe (async-signal-safe);
// a thread of the layer reads it and shuts the default context down.

namespace {

int g_signal_pipe[2] = {-1, -1};
std::mutex g_signal_mutex;
bool g_int_installed = false;
bool g_term_installed = false;
bool g_hup_installed = false;
struct sigaction g_old_int;
struct sigaction g_old_term;
struct sigaction g_old_hup;

extern "C" void rclcpp_signal_handler(int signum) {
  const int saved_errno = errno;
  const unsigned char b = static_cast<unsigned char>(signum);
  ssize_t ignored = ::write(g_signal_pipe[1], &b, 1);
  (void)ignored;
  errno = saved_errno;
}

void signal_thread_main() {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(g_signal_pipe[0], &b, 1);
    if (n == 1) {
      // Logged before the stop, so that the line is in the console buffer
      // before the process can exit (the exit flush then writes it). Logging
      // only copies the line in; it never waits for the console.
      RCLCPP_INFO(rclcpp::get_logger("rclcpp"), "signal_handler(signum=%d)", static_cast<int>(b));
      contexts::get_global_default_context()->shutdown("signal handler");
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// Creates the pipe and starts the reading thread, once per process.
void start_signal_thread() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0)
      throw std::runtime_error("could not create the signal pipe");
    ::fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
    std::thread([] {
      detail::AlternateSignalStack stack;
      // The handler runs on other threads; this one only reads its bytes.
      detail::block_stop_signals();
      signal_thread_main();
    }).detach();
  });
}

bool install_one(int signum, bool& installed, struct sigaction& old) {
  if (installed) return false;
  struct sigaction sa {};
  sa.sa_handler = rclcpp_signal_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(signum, &sa, &old) != 0) return false;
  installed = true;
  return true;
}

bool uninstall_one(int signum, bool& installed, struct sigaction& old) {
  if (!installed) return false;
  installed = false;
  struct sigaction current {};
  ::sigaction(signum, nullptr, &current);
  // Leave a handler the program installed afterwards alone.
  if (current.sa_handler != rclcpp_signal_handler) return false;
  ::sigaction(signum, &old, nullptr);
  return true;
}

}  // namespace

bool install_signal_handlers(SignalHandlerOptions options) {
  if (options == SignalHandlerOptions::None) return false;
  start_signal_thread();
  std::lock_guard<std::mutex> lock(g_signal_mutex);
  bool changed = false;
  if (options == SignalHandlerOptions::All || options == SignalHandlerOptions::SigInt) {
    changed |= install_one(SIGINT, g_int_installed, g_old_int);
  }
  if (options == SignalHandlerOptions::All || options == SignalHandlerOptions::SigTerm) {
    changed |= install_one(SIGTERM, g_term_installed, g_old_term);
    // A hang-up (closed terminal, service manager) asks for the same
    // orderly end as SIGTERM rather than the default abrupt one.
    changed |= install_one(SIGHUP, g_hup_installed, g_old_hup);
  }
  return changed;
}

bool uninstall_signal_handlers() {
  std::lock_guard<std::mutex> lock(g_signal_mutex);
  bool changed = uninstall_one(SIGINT, g_int_installed, g_old_int);
  changed |= uninstall_one(SIGTERM, g_term_installed, g_old_term);
  changed |= uninstall_one(SIGHUP, g_hup_installed, g_old_hup);
  return changed;
}

// ------------------------------------------------------------ utilities

void init(int argc, char const* const argv[], const InitOptions& init_options,
          SignalHandlerOptions signal_handler_options) {
  // Before the signal pipe, which would otherwise take a closed stderr's
  // number.
  detail::open_standard_descriptors();
  // The thread that starts ROS 2 usually spins it: a stack overflow there
  // still reaches the crash handler. Kept for the life of the process.
  detail::add_alternate_signal_stack();
  contexts::get_global_default_context()->init(argc, argv, init_options);
  install_signal_handlers(signal_handler_options);
}

bool ok(Context::SharedPtr context) {
  if (!context) context = contexts::get_global_default_context();
  return context->is_valid();
}

bool shutdown(Context::SharedPtr context, const std::string& reason) {
  auto default_context = contexts::get_global_default_context();
  if (!context) context = default_context;
  bool ret = context->shutdown(reason);
  if (context == default_context) uninstall_signal_handlers();
  return ret;
}

}  // namespace rclcpp
