#ifndef RCLCPP__LOGGER_HPP_
#define RCLCPP__LOGGER_HPP_

#include <memory>
#include <string>

namespace rclcpp {

// A named logger. Copies share the name; loggers are cheap to copy.
// Names form a hierarchy by dots: "a.b" inherits the level of "a" unless it
// has one of its own.
class Logger {
 public:
  // Severity numbers as used throughout the logging layer.
  enum class Level {
    Unset = 0,
    Debug = 10,
    Info = 20,
    Warn = 30,
    Error = 40,
    Fatal = 50,
  };

  explicit Logger(const std::string& name);

  // The logger's name; valid as long as any copy of this logger lives.
  const char* get_name() const;

  // Logger "<name>.<suffix>".
  Logger get_child(const std::string& suffix) const;

  // Level of this logger by name (Unset: inherit from its parent / the default).
  void set_level(Level level);

  bool operator==(const Logger& other) const;
  bool operator!=(const Logger& other) const;

 private:
  std::shared_ptr<const std::string> name_;
};

Logger get_logger(const std::string& name);

}  // namespace rclcpp

#endif  // RCLCPP__LOGGER_HPP_
