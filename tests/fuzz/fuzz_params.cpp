// libFuzzer target: the node's configuration path. The input is tried as
// a parameter file (YAML), as one -p value, and as a command line (NUL- or
// newline-separated arguments); every parameter set that parses is then
// loaded the way the node loads its event table at start-up. Refusals are
// exceptions derived from std::exception; anything else (a crash, an
// abort, undefined behaviour, a leak) is a finding.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "diagnostic_center/event_config.h"
#include "rclcpp/detail/arguments.hpp"
#include "rclcpp/detail/node_parameters.hpp"
#include "rclcpp/detail/params_file.hpp"
#include "rclcpp/detail/yaml_value.hpp"

namespace {

void LoadTable(const rclcpp::detail::ParsedArguments& args) {
  try {
    rclcpp::detail::NodeParameters params(
        rclcpp::detail::parameter_overrides_for(args, "/diagnostic_center"));
    diagnostic_center::EventConfigMap table;
    diagnostic_center::LoadEventConfigInto(params, table);
    // Every entry names itself.
    for (const auto& entry : table) {
      if (static_cast<uint32_t>(entry.second.event_id) != entry.first) __builtin_trap();
    }
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  try {
    rclcpp::detail::ParsedArguments args;
    args.parameter_overrides = rclcpp::detail::parse_params_yaml(text, "fuzz.yaml");
    LoadTable(args);
  } catch (const std::exception&) {
  }

  try {
    (void)rclcpp::detail::parse_yaml_value(text);
  } catch (const std::exception&) {
  }

  std::vector<std::string> words = {"diagnostic_center"};
  std::string word;
  for (char c : text) {
    if (c == '\0' || c == '\n') {
      words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  words.push_back(word);
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  try {
    const rclcpp::detail::ParsedArguments args =
        rclcpp::detail::parse_arguments(static_cast<int>(argv.size()), argv.data());
    LoadTable(args);
  } catch (const std::exception&) {
  }
  return 0;
}
