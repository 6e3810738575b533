// The process's ROS context: initialisation from the command line, signal
// handling, shutdown, and the DDS participant shared by its nodes.
#ifndef RCLCPP__CONTEXT_HPP_
#define RCLCPP__CONTEXT_HPP_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rclcpp {

namespace detail {
struct ParsedArguments;
class Participant;
}  // namespace detail

class InitOptions {
 public:
  InitOptions() = default;
  bool auto_initialize_logging() const { return auto_init_logging_; }
  InitOptions& auto_initialize_logging(bool v) {
    auto_init_logging_ = v;
    return *this;
  }

 private:
  bool auto_init_logging_ = true;
};

// Which signals init() handles by shutting the context down (SigTerm
// includes SIGHUP).
enum class SignalHandlerOptions { All, SigInt, SigTerm, None };

class Context : public std::enable_shared_from_this<Context> {
 public:
  using SharedPtr = std::shared_ptr<Context>;
  using OnShutdownCallback = std::function<void()>;

  Context();
  virtual ~Context();

  // Parses the arguments (throws on malformed or unknown ROS arguments)
  // and applies the log levels. Throws if already initialised.
  void init(int argc, char const* const argv[], const InitOptions& init_options = InitOptions());
  // True between init() and shutdown().
  bool is_valid() const;
  // Invalidates the context and wakes every executor; false if it was not
  // valid. Callbacks registered with on_shutdown run once, in order.
  bool shutdown(const std::string& reason);
  std::string shutdown_reason() const;
  void on_shutdown(OnShutdownCallback callback);

  // The parsed command line of the last init(); empty before.
  std::shared_ptr<const detail::ParsedArguments> get_arguments() const;
  // The process's one DDS participant, created on first use after init().
  std::shared_ptr<detail::Participant> get_participant();

 private:
  mutable std::mutex mutex_;
  bool valid_ = false;
  std::string shutdown_reason_;
  std::vector<OnShutdownCallback> on_shutdown_;
  std::shared_ptr<const detail::ParsedArguments> arguments_;
  std::shared_ptr<detail::Participant> participant_;
};

namespace contexts {
// The context that init(), ok() and shutdown() use by default.
Context::SharedPtr get_global_default_context();
}  // namespace contexts

}  // namespace rclcpp

#endif  // RCLCPP__CONTEXT_HPP_
