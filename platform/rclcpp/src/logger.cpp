/*
 * A Logger holds its name in an immutable shared string. Children append ".suffix", equality
 * compares the names rather than the pointers, and set_level stores a level for that name, which
 * dotted child names without a level of their own inherit.
 */
#include "rclcpp/logger.hpp"

#include "rclcpp/logging.hpp"

namespace rclcpp {

Logger::Logger(const std::string& name) : name_(std::make_shared<const std::string>(name)) {}

const char* Logger::get_name() const { return name_->c_str(); }

Logger Logger::get_child(const std::string& suffix) const { return Logger(*name_ + "." + suffix); }

void Logger::set_level(Level level) { detail::set_logger_level(*name_, static_cast<int>(level)); }

bool Logger::operator==(const Logger& other) const { return *name_ == *other.name_; }

bool Logger::operator!=(const Logger& other) const { return !(*this == other); }

Logger get_logger(const std::string& name) { return Logger(name); }

}  // namespace rclcpp
