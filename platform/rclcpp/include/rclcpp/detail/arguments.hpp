#ifndef RCLCPP__DETAIL__ARGUMENTS_HPP_
#define RCLCPP__DETAIL__ARGUMENTS_HPP_

#include <map>
#include <string>
#include <vector>

#include "rclcpp/parameter_value.hpp"

namespace rclcpp {
namespace detail {

// One parameter value from the command line (-p) or a parameter file.
struct ParameterOverride {
  // Node pattern the value is meant for, always starting with '/':
  // "/diagnostic_center", "/ns/node", "/**" (any node), "/*" (one level).
  // A -p without a node prefix gives "/**".
  std::string node;
  // Parameter name; nested maps in a file give dotted names ("a.b.c").
  std::string name;
  ParameterValue value;
  // Where the value came from: "-p" or the parameter file path.
  std::string source;
};

// One -r/--remap rule. `node` is empty when the rule applies to every node.
// `from` is "__node" (also for the alias "__name"), "__ns", or a topic or
// service name.
struct RemapRule {
  std::string node;
  std::string from;
  std::string to;
};

// One --log-level setting. `logger` is empty for the default level.
struct LogLevelSetting {
  std::string logger;
  int severity;
};

// Result of parsing a process command line.
struct ParsedArguments {
  // -p values and parameter file contents, in command-line order (and file
  // order inside a file): later entries override earlier ones.
  std::vector<ParameterOverride> parameter_overrides;
  // --params-file paths, in command-line order.
  std::vector<std::string> params_files;
  std::vector<RemapRule> remap_rules;
  std::vector<LogLevelSetting> log_levels;
  // -e/--enclave value, empty when not given.
  std::string enclave;
  // False after --disable-stdout-logs (unless --enable-stdout-logs follows).
  bool stdout_logs = true;
  // Arguments outside --ros-args sections, argv[0] first.
  std::vector<std::string> non_ros_args;
  // Every argument inside --ros-args sections (without the section markers).
  std::vector<std::string> ros_args;
};

// The ROS 2 rule for a node name, and for each token of a namespace, topic
// or service name: [A-Za-z_][A-Za-z0-9_]*.
bool valid_node_name(const std::string& name);

// Parses argv as rcl does. Recognised inside `--ros-args ... [--]`:
// -p/--param [node:]name:=value (value typed as YAML), --params-file FILE,
// -r/--remap [node:]from:=to, --log-level [logger:=]level, -e/--enclave NAME
// (an absolute name of at most 255 characters),
// --log-config-file FILE, --enable-/--disable-{rosout,stdout,external-lib}-logs.
// Throws exceptions::UnknownROSArgsError for unknown arguments inside a
// section, exceptions::RCLInvalidROSArgsError for a known flag with a missing
// or malformed value, exceptions::RCLError for an unreadable or malformed
// parameter file. Every message is one line naming the argument or file.
ParsedArguments parse_arguments(int argc, const char* const argv[]);

// The values that apply to the node with this fully qualified name ("/name"
// or "/ns/name"), later entries overriding earlier ones.
std::map<std::string, rclcpp::ParameterValue> parameter_overrides_for(
    const ParsedArguments& args, const std::string& fully_qualified_node_name);

// True when a node pattern of a parameter file or -p prefix ("node",
// "/ns/node", "/**", "/*", "/ns/*") names that fully qualified node: '*'
// matches within one name token, a "**" token any number of tokens. Patterns
// of any length are matched in bounded stack space.
bool node_pattern_matches(const std::string& pattern, const std::string& fully_qualified_node_name);

// Applies __node/__name and __ns remaps meant for the node (rules without a
// node prefix, or with its original name as prefix) to name and namespace.
// As in rcl, the first matching rule of each kind wins.
void apply_node_remaps(const ParsedArguments& args, std::string& node_name,
                       std::string& node_namespace);

// The -r rules that no node of this layer applies (every rule but the
// __node/__name and __ns ones: topic and service names are not remapped),
// each as "[node:]from:=to", in command-line order.
std::vector<std::string> unapplied_remap_rules(const ParsedArguments& args);

// Sets the default log level and per-logger levels from --log-level, in
// command-line order, and switches console output off after
// --disable-stdout-logs.
void apply_log_levels(const ParsedArguments& args);

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__ARGUMENTS_HPP_
