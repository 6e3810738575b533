// Process-level entry points: init, ok, shutdown.
#ifndef RCLCPP__UTILITIES_HPP_
#define RCLCPP__UTILITIES_HPP_

#include <string>

#include "rclcpp/context.hpp"

namespace rclcpp {

// Initialises the global context from the command line and, unless told
// otherwise, installs SIGINT/SIGTERM handlers that shut it down (a handler
// the program installs afterwards replaces them). SIGHUP is handled with
// SIGTERM: a closed terminal ends the program in the same orderly way.
void init(int argc, char const* const argv[], const InitOptions& init_options = InitOptions(),
          SignalHandlerOptions signal_handler_options = SignalHandlerOptions::All);

// True while the context (the global one by default) is initialised and not
// shut down.
bool ok(Context::SharedPtr context = nullptr);

bool shutdown(Context::SharedPtr context = nullptr,
              const std::string& reason = "user called rclcpp::shutdown()");

// Puts the handlers of init() in place again / removes them; true when
// something changed.
bool install_signal_handlers(
    SignalHandlerOptions signal_handler_options = SignalHandlerOptions::All);
bool uninstall_signal_handlers();

}  // namespace rclcpp

#endif  // RCLCPP__UTILITIES_HPP_
