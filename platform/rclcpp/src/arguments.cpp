/*
 * Parses the process command line into a ParsedArguments result. Only arguments between
 * "--ros-args" and a later "--" count as ROS arguments; everything else is passed through as
 * non-ROS arguments. Inside that section, parameter, params-file, remap, log-level and enclave
 * flags are checked and recorded, and flags that are not recognised are collected and thrown
 * together after the loop. The remaining functions read that result: they match override node
 * patterns with '*' and '**' against a fully qualified node name, rewrite a node's name and
 * namespace, render the other remap rules back to text and push log settings into the logging
 * layer.
 */
#include "rclcpp/detail/arguments.hpp"

#include <cctype>
#include <string_view>
#include <utility>
#include <vector>

#include "rclcpp/detail/params_file.hpp"
#include "rclcpp/detail/yaml_value.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/logging.hpp"

namespace rclcpp {
namespace detail {

namespace {

bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

}  // namespace

// Requires a non-empty name that does not start with a digit and holds only [A-Za-z0-9_], so
// "talker_2" passes and "2talker" or "my-node" fail.
bool valid_node_name(const std::string &name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front())) != 0) {
    return false;
  }
  for (char c : name) {
    if (!is_word(c)) {
      return false;
    }
  }
  return true;
}

namespace {

// "/" or "/seg/seg" with every segment a valid node name.
bool valid_namespace(const std::string &ns) {
  if (ns.empty() || ns.front() != '/') {
    return false;
  }
  if (ns == "/") {
    return true;
  }
  // Segments begin after the leading slash; "/a/" and "//a" produce an empty segment, which
  // valid_node_name rejects.
  size_t start = 1;
  while (true) {
    const size_t slash = ns.find('/', start);
    const std::string segment =
        ns.substr(start, slash == std::string::npos ? slash : slash - start);
    if (!valid_node_name(segment)) {
      return false;
    }
    if (slash == std::string::npos) {
      return true;
    }
    start = slash + 1;
  }
}

// Segments of [A-Za-z0-9_] joined by '.' or '/'; may start with a digit.
bool valid_parameter_name(const std::string &name) {
  if (name.empty()) {
    return false;
  }
  // Starting as "empty" rejects a leading separator, and resetting on each separator rejects
  // doubled ones such as "a..b"; the final return rejects a trailing one.
  bool segment_empty = true;
  for (char c : name) {
    if (c == '.' || c == '/') {
      if (segment_empty) {
        return false;
      }
      segment_empty = true;
    } else if (is_word(c)) {
      segment_empty = false;
    } else {
      return false;
    }
  }
  return !segment_empty;
}

// Only the character set is checked, not the placement of '/' or '*'.
bool valid_node_pattern(const std::string &pattern) {
  if (pattern.empty()) {
    return false;
  }
  for (char c : pattern) {
    if (!is_word(c) && c != '/' && c != '*') {
      return false;
    }
  }
  return true;
}

// "talker" becomes "/talker"; an empty string becomes "/".
std::string absolute(const std::string &node) {
  return (!node.empty() && node.front() == '/') ? node : "/" + node;
}

// Splits "[prefix:]lhs:=rhs". The prefix colon must come before ":=" and
// must not be the "://" of a "rostopic://" style name.
bool split_rule(const std::string &rule, std::string &prefix, std::string &lhs, std::string &rhs) {
  // Uses the first ":=", so any later ":=" stays part of rhs.
  const size_t assign = rule.find(":=");
  if (assign == std::string::npos) {
    return false;
  }
  std::string left = rule.substr(0, assign);
  rhs = rule.substr(assign + 2);
  prefix.clear();
  const size_t colon = left.find(':');
  if (colon != std::string::npos && left.compare(colon, 3, "://") != 0) {
    prefix = left.substr(0, colon);
    left = left.substr(colon + 1);
  }
  lhs = left;
  return true;
}

// rcl's limit for an enclave name.
constexpr size_t kMaxEnclaveLength = 255;

[[noreturn]] void invalid(const std::string &flag, const std::string &value,
                          const std::string &why) {
  throw exceptions::RCLInvalidROSArgsError("invalid ROS argument '" + flag + " " +
                                           shown_text(value) + "': " + why);
}

void parse_param_rule(const std::string &flag, const std::string &rule, ParsedArguments &out) {
  std::string prefix, name, text;
  if (!split_rule(rule, prefix, name, text)) {
    invalid(flag, rule, "expected [node:]name:=value");
  }
  if (!valid_parameter_name(name)) {
    invalid(flag, rule, "invalid parameter name '" + shown_text(name) + "'");
  }
  std::string node = "/**";
  // A rule starting with ":" has an empty prefix, which valid_node_pattern rejects, so ":x:=1" is
  // an error rather than a global setting.
  if (!prefix.empty() || rule.compare(0, 1, ":") == 0) {
    if (!valid_node_pattern(prefix)) {
      invalid(flag, rule, "invalid node name '" + shown_text(prefix) + "'");
    }
    node = absolute(prefix);
  }
  ParameterValue value;
  try {
    value = parse_yaml_value(text);
  } catch (const YamlValueError &e) {
    invalid(flag, rule, "value of parameter '" + shown_text(name) + "': " + e.what());
  }
  if (value.get_type() == PARAMETER_NOT_SET) {
    return;  // "[]": rcl gives such a parameter no value
  }
  // Overrides keep command-line order, and parameter_overrides_for lets a later entry for the same
  // name replace an earlier one.
  out.parameter_overrides.push_back(ParameterOverride{node, name, std::move(value), "-p"});
}

void parse_remap_rule(const std::string &flag, const std::string &rule, ParsedArguments &out) {
  std::string prefix, from, to;
  if (!split_rule(rule, prefix, from, to)) {
    invalid(flag, rule, "expected [node:]from:=to");
  }
  // An empty prefix applies the rule to every node. A non-empty one must be a plain node name with
  // no wildcards, and apply_node_remaps compares it with the node's name before any remapping.
  if (!prefix.empty() && !valid_node_name(prefix)) {
    invalid(flag, rule, "invalid node name '" + shown_text(prefix) + "'");
  }
  // Folding the "__name" alias into "__node" means the later checks and apply_node_remaps only
  // need to test "__node".
  if (from == "__name") {
    from = "__node";
  }
  if (from == "__node") {
    if (!valid_node_name(to)) {
      invalid(flag, rule, "invalid node name '" + shown_text(to) + "'");
    }
  } else if (from == "__ns") {
    if (!valid_namespace(to)) {
      invalid(flag, rule, "invalid namespace '" + shown_text(to) + "'");
    }
  } else if (from.empty() || to.empty()) {
    invalid(flag, rule, "expected [node:]from:=to");
  } else {
    // The check runs over the concatenation so that one loop covers both sides.
    for (char c : from + to) {
      if (std::isspace(static_cast<unsigned char>(c)) != 0) {
        invalid(flag, rule, "names must not contain white space");
      }
    }
  }
  out.remap_rules.push_back(RemapRule{prefix, from, to});
}

void parse_log_level(const std::string &flag, const std::string &text, ParsedArguments &out) {
  std::string logger;
  // "debug" alone sets the default level; "rclcpp:=warn" sets one logger, and ":=warn" is
  // rejected.
  std::string level = text;
  const size_t assign = text.find(":=");
  if (assign != std::string::npos) {
    logger = text.substr(0, assign);
    level = text.substr(assign + 2);
    if (logger.empty()) {
      invalid(flag, text, "expected level or logger:=level");
    }
  }
  int severity = 0;
  if (!log_severity_from_string(level, severity)) {
    invalid(
        flag, text,
        "unknown log level '" + shown_text(level) + "' (debug, info, warn, error, fatal or unset)");
  }
  out.log_levels.push_back(LogLevelSetting{logger, severity});
}

// If parse_params_file throws, neither the path nor any of its entries is recorded.
void parse_params_file_flag(const std::string &path, ParsedArguments &out) {
  std::vector<ParameterOverride> entries = parse_params_file(path);
  out.params_files.push_back(path);
  for (auto &entry : entries) {
    out.parameter_overrides.push_back(std::move(entry));
  }
}

bool is_any(const std::string &arg, std::initializer_list<const char *> names) {
  for (const char *name : names) {
    if (arg == name) {
      return true;
    }
  }
  return false;
}

}  // namespace

ParsedArguments parse_arguments(int argc, const char *const argv[]) {
  ParsedArguments out;
  std::vector<std::string> unknown;
  bool in_ros_args = false;
  for (int i = 0; i < argc; ++i) {
    // A null argv entry is treated as an empty argument rather than being dereferenced.
    const std::string arg = argv[i] != nullptr ? argv[i] : "";
    if (!in_ros_args) {
      // argv[0] and everything before the first "--ros-args" go to non_ros_args.
      if (arg == "--ros-args") {
        in_ros_args = true;
      } else {
        out.non_ros_args.push_back(arg);
      }
      continue;
    }
    // A repeated "--ros-args" inside the section is skipped and not copied into ros_args.
    if (arg == "--ros-args") {
      continue;
    }
    // "--" is recorded in neither list; what follows is non-ROS again until another "--ros-args".
    if (arg == "--") {
      in_ros_args = false;
      continue;
    }
    out.ros_args.push_back(arg);

    const bool takes_value = is_any(arg, {"-p", "--param", "--params-file", "-r", "--remap",
                                          "--log-level", "-e", "--enclave", "--log-config-file"});
    if (takes_value) {
      // A value flag in last position fails at once. Any following word is taken as its value,
      // even one that starts with '-'.
      if (i + 1 >= argc || argv[i + 1] == nullptr) {
        throw exceptions::RCLInvalidROSArgsError("invalid ROS argument '" + arg +
                                                 "': a value must follow it");
      }
      // The pre-increment consumes the value so that the loop does not inspect it as a flag.
      const std::string value = argv[++i];
      out.ros_args.push_back(value);
      if (arg == "-p" || arg == "--param") {
        parse_param_rule(arg, value, out);
      } else if (arg == "--params-file") {
        parse_params_file_flag(value, out);
      } else if (arg == "-r" || arg == "--remap") {
        parse_remap_rule(arg, value, out);
      } else if (arg == "--log-level") {
        parse_log_level(arg, value, out);
      } else if (arg == "-e" || arg == "--enclave") {
        if (value.empty()) {
          invalid(arg, value, "empty enclave name");
        }
        // Cyclone cannot carry a much longer one in the participant's user data.
        if (value.size() > kMaxEnclaveLength) {
          invalid(arg, value,
                  "enclave name longer than " + std::to_string(kMaxEnclaveLength) + " characters");
        }
        // rcl refuses what is not a fully qualified name; it also ends up in
        // the participant's "key=value;" user data.
        if (!valid_namespace(value)) {
          invalid(
              arg, value,
              "invalid enclave name '" + value + "' (expected an absolute name such as /robot)");
        }
        // A later -e replaces an earlier one.
        out.enclave = value;
      }
      // --log-config-file: accepted; the console layout is fixed here.
      continue;
    }
    if (arg == "--disable-stdout-logs") {
      out.stdout_logs = false;
      continue;
    }
    if (arg == "--enable-stdout-logs") {
      out.stdout_logs = true;
      continue;
    }
    if (is_any(arg, {"--enable-rosout-logs", "--disable-rosout-logs", "--enable-external-lib-logs",
                     "--disable-external-lib-logs"})) {
      continue;  // no rosout topic and no external logging library here
    }
    // Unknown flags are collected rather than thrown one by one, so a single UnknownROSArgsError
    // lists all of them. Malformed values of known flags still throw at the first one found.
    unknown.push_back(arg);
  }
  if (!unknown.empty()) {
    throw exceptions::UnknownROSArgsError(std::move(unknown));
  }
  return out;
}

namespace {

// Wildcard matching of the classic kind, without recursion: `star` says
// which pattern items stand for any run of subject items, `same` whether one
// pattern item matches one subject item. On a mismatch only the latest star
// is widened, so the cost is at most pattern length times subject length.
template <typename Sequence, typename IsStar, typename Same>
bool wildcard_match(const Sequence &pattern, const Sequence &subject, IsStar star, Same same) {
  // star_at is npos until a star has been seen, and resume is the subject index that the latest
  // star's run currently stops at. For "a*c" against "abc": 'a' matches, the star records
  // resume=1, 'c' fails against 'b' so the run widens to s=2, then 'c' matches and the pattern is
  // used up.
  size_t p = 0;
  size_t s = 0;
  size_t star_at = std::string::npos;
  size_t resume = 0;
  while (s < subject.size()) {
    if (p < pattern.size() && star(pattern[p])) {
      star_at = p++;
      resume = s;
    } else if (p < pattern.size() && same(pattern[p], subject[s])) {
      ++p;
      ++s;
    } else if (star_at != std::string::npos) {
      p = star_at + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  // Stars left at the end of the pattern match the empty remainder.
  while (p < pattern.size() && star(pattern[p])) {
    ++p;
  }
  return p == pattern.size();
}

// The tokens of "/a/b/c": "a", "b", "c".
std::vector<std::string_view> tokens(std::string_view name) {
  std::vector<std::string_view> out;
  // The name is expected to start with '/', since the first character is skipped; "/" yields one
  // empty token.
  size_t start = 1;
  while (true) {
    const size_t slash = name.find('/', start);
    out.push_back(name.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) {
      return out;
    }
    start = slash + 1;
  }
}

// '*' stands for any run of characters within one token.
bool token_matches(std::string_view pattern, std::string_view token) {
  return wildcard_match(
      pattern, token, [](char c) { return c == '*'; }, [](char a, char b) { return a == b; });
}

}  // namespace

bool node_pattern_matches(const std::string &pattern,
                          const std::string &fully_qualified_node_name) {
  if (fully_qualified_node_name.empty() || fully_qualified_node_name.front() != '/') {
    return false;
  }
  const std::string p = absolute(pattern);
  // A "**" token stands for any number of tokens, none included.
  return wildcard_match(
      tokens(p), tokens(fully_qualified_node_name),
      [](std::string_view token) { return token == "**"; }, token_matches);
}

std::map<std::string, rclcpp::ParameterValue> parameter_overrides_for(
    const ParsedArguments &args, const std::string &fully_qualified_node_name) {
  std::map<std::string, rclcpp::ParameterValue> result;
  // A file names few node patterns but may hold many entries for each.
  std::map<std::string, bool> pattern_matches;
  for (const auto &entry : args.parameter_overrides) {
    auto known = pattern_matches.find(entry.node);
    if (known == pattern_matches.end()) {
      known = pattern_matches
                  .emplace(entry.node, node_pattern_matches(entry.node, fully_qualified_node_name))
                  .first;
    }
    if (known->second) {
      // Assignment means the last matching entry for a name wins, following the order of the
      // arguments.
      result[entry.name] = entry.value;
    }
  }
  return result;
}

void apply_node_remaps(const ParsedArguments &args, std::string &node_name,
                       std::string &node_namespace) {
  // Rules are matched against the name before remapping, so renaming the node does not change
  // which later rules apply.
  const std::string original = node_name;
  bool name_done = false;
  bool ns_done = false;
  for (const auto &rule : args.remap_rules) {
    if (!rule.node.empty() && rule.node != original) {
      continue;
    }
    // The first matching rule wins for the name and for the namespace, unlike parameters, where
    // the last one wins.
    if (rule.from == "__node" && !name_done) {
      node_name = rule.to;
      name_done = true;
    } else if (rule.from == "__ns" && !ns_done) {
      node_namespace = rule.to;
      ns_done = true;
    }
  }
}

std::vector<std::string> unapplied_remap_rules(const ParsedArguments &args) {
  std::vector<std::string> rules;
  for (const auto &rule : args.remap_rules) {
    // Rules with a node prefix render as "node:from:=to" and rules without one as "from:=to".
    if (rule.from != "__node" && rule.from != "__ns") {
      rules.push_back((rule.node.empty() ? "" : rule.node + ":") + rule.from + ":=" + rule.to);
    }
  }
  return rules;
}

void apply_log_levels(const ParsedArguments &args) {
  for (const auto &setting : args.log_levels) {
    if (setting.logger.empty()) {
      // Settings are applied in command-line order; an empty logger name targets the default
      // level.
      set_default_log_level(setting.severity);
    } else {
      set_logger_level(setting.logger, setting.severity);
    }
  }
  // Console output is set on every call from stdout_logs, whether or not a flag changed it.
  set_console_output_enabled(args.stdout_logs);
}

}  // namespace detail
}  // namespace rclcpp
