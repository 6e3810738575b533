/*
 * Turns a ROS parameter YAML document into a flat list of ParameterOverride entries.
 * parse_params_file reads the whole file with read_file, and parse_params_yaml then runs a
 * ParamsFileReader over the text. The reader walks nested maps of node names until it meets
 * ros__parameters, then flattens the parameter maps below into dotted names and converts each leaf
 * with yaml_node_to_parameter_value. Every error becomes an RCLError naming the source, plus a
 * 1-based line when yaml-cpp knows one.
 */
#include "rclcpp/detail/params_file.hpp"

#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <yaml-cpp/yaml.h>

#include "rclcpp/detail/yaml_value.hpp"
#include "rclcpp/exceptions.hpp"
#include "yaml_node_value.hpp"

namespace rclcpp {
namespace detail {

namespace {

// The key that ends the node-name levels and starts a node's parameters.
constexpr const char *kParametersKey = "ros__parameters";

// Single use: read() moves entries_ out, and content_ is a reference, so the reader must not
// outlive the text it was given.
class ParamsFileReader {
 public:
  ParamsFileReader(const std::string &content, const std::string &source_name)
      : content_(content), source_(source_name) {}

  std::vector<ParameterOverride> read() {
    YAML::Node root;
    try {
      // Syntax errors are rethrown through fail() with the parser's position.
      root = YAML::Load(content_);
    } catch (const YAML::Exception &e) {
      fail(e.mark, "not valid YAML: " + e.msg);
    }
    // An empty document yields no overrides rather than an error.
    if (root.IsNull()) {
      return {};
    }
    if (!root.IsMap()) {
      fail(root.Mark(), "the top level must be a map of node names");
    }
    read_node_level(root, "");
    return std::move(entries_);
  }

 private:
  [[noreturn]] void fail(const YAML::Mark &mark, const std::string &reason) const {
    std::string where = "parameter file '" + source_;
    if (mark.line >= 0) {
      where += "' line " + std::to_string(mark.line + 1);
    } else {
      where += "'";
    }
    throw exceptions::RCLError(where + ": " + reason);
  }

  // Node names always start with "/": prefix "" with key "talker" gives "/talker", prefix "/ns"
  // gives "/ns/talker", and key "/talker" under "/ns" gives "/ns/talker".
  static std::string join_node(const std::string &prefix, const std::string &key) {
    if (!key.empty() && key.front() == '/') {
      return prefix + key;
    }
    return prefix + "/" + key;
  }

  // A map whose keys are node names (or namespaces) until ros__parameters.
  void read_node_level(const YAML::Node &map, const std::string &node_prefix) {
    // Other keys beside ros__parameters are still walked, so one map can hold a node's parameters
    // and deeper nodes; {ns: {talker: {ros__parameters: ...}}} gives node "/ns/talker".
    for (const auto &item : map) {
      const std::string key = key_text(item.first);
      // At the top level node_prefix is empty, so parameters there would have no node to belong
      // to.
      if (key == kParametersKey) {
        if (node_prefix.empty()) {
          fail(item.first.Mark(), "ros__parameters must be under a node name");
        }
        read_parameters(item.second, node_prefix, "");
        continue;
      }
      if (key.empty()) {
        fail(item.first.Mark(), "empty node name");
      }
      const std::string node = join_node(node_prefix, key);
      // Everything below a node name except ros__parameters must again be a map of names.
      if (!item.second.IsMap()) {
        fail(item.second.Mark(), "'" + node + "' must be a map holding ros__parameters (found " +
                                     kind(item.second) + ")");
      }
      read_node_level(item.second, node);
    }
  }

  void read_parameters(const YAML::Node &value, const std::string &node,
                       const std::string &name_prefix) {
    // "ros__parameters:" with nothing after it just means no parameters.
    if (value.IsNull()) {
      return;
    }
    if (!value.IsMap()) {
      fail(value.Mark(), "ros__parameters of '" + node + "' must be a map of parameters");
    }
    for (const auto &item : value) {
      const std::string key = key_text(item.first);
      if (key.empty()) {
        fail(item.first.Mark(), "empty parameter name under '" + node + "'");
      }
      const std::string name = name_prefix + key;
      // Nested maps flatten into dotted names, e.g. {a: {b: 1}} gives parameter "a.b".
      if (item.second.IsMap()) {
        read_parameters(item.second, node, name + ".");
        continue;
      }
      ParameterValue parsed;
      try {
        // The full source text goes along so the conversion can tell null spellings apart.
        parsed = yaml_node_to_parameter_value(item.second, content_);
      } catch (const YamlValueError &e) {
        // The key's line: an empty value has its mark on the next token.
        fail(item.first.Mark(), "parameter '" + name + "' of '" + node + "': " + e.what());
      }
      // A leaf converted to PARAMETER_NOT_SET adds no entry.
      if (parsed.get_type() == PARAMETER_NOT_SET) {
        continue;
      }
      // Entries keep the document's map order, and each records the source name for later
      // messages.
      entries_.push_back(ParameterOverride{node, name, std::move(parsed), source_});
    }
  }

  // A sequence or map used as a key is rejected.
  std::string key_text(const YAML::Node &key) const {
    if (!key.IsScalar()) {
      fail(key.Mark(), "keys must be plain names");
    }
    return key.Scalar();
  }

  // Describes the offending value for messages, e.g. a scalar 5 shows as '5'.
  static std::string kind(const YAML::Node &node) {
    if (node.IsSequence()) {
      return "a sequence";
    }
    if (node.IsNull()) {
      return "no value";
    }
    return "'" + node.Scalar() + "'";
  }

  const std::string &content_;
  const std::string source_;
  std::vector<ParameterOverride> entries_;
};

// stat runs first so that a directory gets its own message instead of a failure further on.
std::string read_file(const std::string &path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    throw exceptions::RCLError("parameter file '" + path +
                               "': cannot open: " + std::strerror(errno));
  }
  if (S_ISDIR(info.st_mode)) {
    throw exceptions::RCLError("parameter file '" + path + "': cannot open: is a directory");
  }
  // The unique_ptr closes the file on every path, the throws below included.
  std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    throw exceptions::RCLError("parameter file '" + path +
                               "': cannot open: " + std::strerror(errno));
  }
  std::string content;
  char buffer[8192];
  size_t got = 0;
  // Reads 8 KiB at a time until fread returns 0; ferror then separates a read error from end of
  // file.
  while ((got = std::fread(buffer, 1, sizeof(buffer), file.get())) > 0) {
    content.append(buffer, got);
  }
  if (std::ferror(file.get()) != 0) {
    throw exceptions::RCLError("parameter file '" + path +
                               "': cannot read: " + std::strerror(errno));
  }
  return content;
}

}  // namespace

std::vector<ParameterOverride> parse_params_yaml(const std::string &content,
                                                 const std::string &source_name) {
  return ParamsFileReader(content, source_name).read();
}

std::vector<ParameterOverride> parse_params_file(const std::string &path) {
  // The path doubles as the source name in error messages.
  return parse_params_yaml(read_file(path), path);
}

}  // namespace detail
}  // namespace rclcpp
