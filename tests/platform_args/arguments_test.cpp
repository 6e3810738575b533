// Command-line parsing: --ros-args sections, flags, remaps, log levels and
// the errors for unknown or malformed ROS arguments.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rclcpp/detail/arguments.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/logging.hpp"

namespace {

using rclcpp::detail::ParsedArguments;
using ::testing::ElementsAre;

// Prepends "prog" as argv[0] because parse_arguments reads an argc/argv pair whose first entry is
// the program name, which is why every non_ros_args list below starts with "prog"; the vector is
// taken by value, so the caller's list stays unchanged.
ParsedArguments parse(std::vector<const char *> args) {
  args.insert(args.begin(), "prog");
  return rclcpp::detail::parse_arguments(static_cast<int>(args.size()), args.data());
}

TEST(Arguments, SectionsSplitRosFromProgramArguments) {
  // Trace: "a" comes before any --ros-args, so it goes to the program; "--" closes the ROS
  // section, so the following "-p" also goes to the program; each later --ros-args reopens the
  // section.
  const auto parsed = parse({"a", "--ros-args", "-p", "x:=1", "--", "-p", "--ros-args", "--param",
                             "y:=2", "--ros-args", "--log-level", "warn"});
  // "-p" after "--" belongs to the program; a repeated --ros-args is a no-op.
  EXPECT_THAT(parsed.non_ros_args, ElementsAre("prog", "a", "-p"));
  ASSERT_EQ(parsed.parameter_overrides.size(), 2u);
  EXPECT_EQ(parsed.parameter_overrides[0].name, "x");
  EXPECT_EQ(parsed.parameter_overrides[0].node, "/**");
  EXPECT_EQ(parsed.parameter_overrides[1].name, "y");
  ASSERT_EQ(parsed.log_levels.size(), 1u);
  EXPECT_EQ(parsed.log_levels[0].severity, rclcpp::detail::LOG_SEVERITY_WARN);
}

TEST(Arguments, NoRosArgsLeavesEverythingToTheProgram) {
  // Without --ros-args, even tokens that look like ROS flags or remaps stay with the program.
  const auto parsed = parse({"--foo", "-p", "x:=1", "__node:=z"});
  EXPECT_THAT(parsed.non_ros_args, ElementsAre("prog", "--foo", "-p", "x:=1", "__node:=z"));
  EXPECT_TRUE(parsed.parameter_overrides.empty());
  EXPECT_TRUE(parsed.remap_rules.empty());
}

TEST(Arguments, UnknownRosArgumentsAreAllNamed) {
  try {
    // The parser gathers every unknown token in the ROS section before it throws. "-p x:=1" is
    // valid and is skipped, and "--bar" follows "--", so it is not a ROS argument.
    parse({"--ros-args", "--foo", "-p", "x:=1", "old:=style", "--", "--bar"});
    FAIL() << "accepted";
  } catch (const rclcpp::exceptions::UnknownROSArgsError &e) {
    EXPECT_STREQ(e.what(), "found unknown ROS arguments: '--foo', 'old:=style'");
    EXPECT_THAT(e.unknown_ros_args, ElementsAre("--foo", "old:=style"));
  }
}

TEST(Arguments, MalformedFlagsAreRefusedWithTheArgument) {
  // This is 256 characters, one more than the 255 limit tested below.
  const std::string enclave_over_limit = "/" + std::string(255, 'e');
  struct Case {
    std::vector<const char *> args;
    const char *reason;
  };
  const Case cases[] = {
      {{"--ros-args", "-p"}, "a value must follow"},
      {{"--ros-args", "--params-file"}, "a value must follow"},
      {{"--ros-args", "-r"}, "a value must follow"},
      {{"--ros-args", "--log-level"}, "a value must follow"},
      {{"--ros-args", "-p", "x=1"}, "name:=value"},
      {{"--ros-args", "-p", ":=1"}, "invalid parameter name"},
      {{"--ros-args", "-p", "a..b:=1"}, "invalid parameter name"},
      {{"--ros-args", "-p", "a b:=1"}, "invalid parameter name"},
      {{"--ros-args", "-p", ":x:=1"}, "invalid node name"},
      {{"--ros-args", "-r", "__node"}, "from:=to"},
      {{"--ros-args", "-r", "__node:=1abc"}, "invalid node name"},
      {{"--ros-args", "-r", "__node:="}, "invalid node name"},
      {{"--ros-args", "-r", "__ns:=relative"}, "invalid namespace"},
      {{"--ros-args", "-r", "__ns:=/a/"}, "invalid namespace"},
      {{"--ros-args", "-r", "foo:="}, "from:=to"},
      {{"--ros-args", "--log-level", "loud"}, "unknown log level 'loud'"},
      {{"--ros-args", "--log-level", ":=debug"}, "logger:=level"},
      {{"--ros-args", "--enclave", "robot"}, "invalid enclave name 'robot'"},
      {{"--ros-args", "-e", "/a;b"}, "invalid enclave name '/a;b'"},
      {{"--ros-args", "-e", "/a/"}, "invalid enclave name"},
      {{"--ros-args", "-e", enclave_over_limit.c_str()}, "longer than 255 characters"},
  };
  // ADD_FAILURE is used instead of FAIL so that one accepted case does not stop the remaining
  // cases, and SCOPED_TRACE shows which argument list failed.
  for (const Case &c : cases) {
    std::string shown;
    for (const char *a : c.args) {
      shown += std::string(a) + " ";
    }
    SCOPED_TRACE(shown);
    try {
      parse(c.args);
      ADD_FAILURE() << "accepted";
    } catch (const rclcpp::exceptions::RCLInvalidROSArgsError &e) {
      const std::string what = e.what();
      EXPECT_THAT(what, ::testing::HasSubstr(c.reason));
      // In every case c.args[1] is the flag that follows "--ros-args", so the error must name that
      // flag.
      EXPECT_THAT(what, ::testing::HasSubstr(c.args[1])) << "names the flag";
    }
  }
}

// rcl's limit; Cyclone cannot create a participant with a much longer one.
TEST(Arguments, EnclaveOfAtMost255CharactersAndLongValuesShownByTheirStart) {
  // "/" plus 254 characters is exactly 255 characters, the longest enclave that is accepted.
  const std::string longest = "/" + std::string(254, 'e');
  EXPECT_EQ(parse({"--ros-args", "--enclave", longest.c_str()}).enclave, longest);

  const std::string huge = "/" + std::string(65600, 'e');
  try {
    parse({"--ros-args", "--enclave", huge.c_str()});
    FAIL() << "accepted";
  } catch (const rclcpp::exceptions::RCLInvalidROSArgsError &e) {
    // The 65601-character value is shown only by its first 64 characters ("/" and 63 e's), then
    // "...", then its full length, so the message stays short.
    EXPECT_EQ(std::string(e.what()), "invalid ROS argument '--enclave /" + std::string(63, 'e') +
                                         "... (65601 characters)': enclave name longer than 255 "
                                         "characters");
  }
}

TEST(Arguments, ParameterRulesWithNodePrefixAndDigitNames) {
  // Names may start with a digit; a "node:" prefix becomes the node "/node"; "v:=ns:=1" splits at
  // its first ":=", so the value is the string "ns:=1".
  const auto parsed =
      parse({"--ros-args", "-p", "17_root_cause:=5", "-p", "diagnostic_center:1203_level:=2", "-p",
             "other:a.b:=x", "-p", "v:=ns:=1"});
  ASSERT_EQ(parsed.parameter_overrides.size(), 4u);
  EXPECT_EQ(parsed.parameter_overrides[0].name, "17_root_cause");
  EXPECT_EQ(parsed.parameter_overrides[0].node, "/**");
  EXPECT_EQ(parsed.parameter_overrides[1].node, "/diagnostic_center");
  EXPECT_EQ(parsed.parameter_overrides[1].name, "1203_level");
  EXPECT_EQ(parsed.parameter_overrides[2].node, "/other");
  EXPECT_EQ(parsed.parameter_overrides[2].name, "a.b");
  // Only the first ":=" separates name and value.
  EXPECT_EQ(parsed.parameter_overrides[3].value.get<std::string>(), "ns:=1");

  const auto mine = rclcpp::detail::parameter_overrides_for(parsed, "/diagnostic_center");
  // The three entries are 17_root_cause and v (both wildcard) and 1203_level (this node); a.b
  // belongs to /other and is left out.
  EXPECT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine.at("1203_level").get<int64_t>(), 2);
  EXPECT_EQ(mine.count("a.b"), 0u);
}

TEST(Arguments, NodeRemapsFirstMatchingRuleWins) {
  // Rule 0 targets another node. Rule 1 (__name) is the first one that matches, so the later
  // __node:=second has no effect. Rule 3 sets the namespace for this node before the global
  // __ns:=/late can.
  const auto parsed = parse({"--ros-args", "-r", "other:__node:=wrong", "-r", "__name:=renamed",
                             "-r", "__node:=second", "-r", "diagnostic_center:__ns:=/robot", "-r",
                             "__ns:=/late", "-r", "chatter:=talk", "--remap", "rostopic://a:=b"});
  std::string name = "diagnostic_center";
  std::string ns = "/";
  rclcpp::detail::apply_node_remaps(parsed, name, ns);
  EXPECT_EQ(name, "renamed");
  EXPECT_EQ(ns, "/robot");
  ASSERT_EQ(parsed.remap_rules.size(), 7u);
  EXPECT_EQ(parsed.remap_rules[5].from, "chatter");
  EXPECT_EQ(parsed.remap_rules[6].node, "");
  EXPECT_EQ(parsed.remap_rules[6].from, "rostopic://a");
  // The node applies only the __node/__name and __ns rules.
  EXPECT_THAT(rclcpp::detail::unapplied_remap_rules(parsed),
              ElementsAre("chatter:=talk", "rostopic://a:=b"));
}

TEST(Arguments, LogLevelsApplyInOrder) {
  const auto parsed =
      parse({"--ros-args", "--log-level", "DEBUG", "--log-level", "diagnostic_center:=Warn",
             "--log-level", "noisy.child:=fatal", "-e", "/robot", "--enable-rosout-logs"});
  EXPECT_EQ(parsed.enclave, "/robot");
  rclcpp::detail::apply_log_levels(parsed);
  using rclcpp::detail::get_effective_log_level;
  EXPECT_EQ(rclcpp::detail::get_default_log_level(), rclcpp::detail::LOG_SEVERITY_DEBUG);
  EXPECT_EQ(get_effective_log_level("diagnostic_center"), rclcpp::detail::LOG_SEVERITY_WARN);
  EXPECT_EQ(get_effective_log_level("noisy.child"), rclcpp::detail::LOG_SEVERITY_FATAL);
  EXPECT_EQ(get_effective_log_level("noisy"), rclcpp::detail::LOG_SEVERITY_DEBUG);

  // This resets the global log state so that later tests start from the unset levels.
  rclcpp::detail::set_default_log_level(rclcpp::detail::LOG_SEVERITY_UNSET);
  rclcpp::detail::set_logger_level("diagnostic_center", rclcpp::detail::LOG_SEVERITY_UNSET);
  rclcpp::detail::set_logger_level("noisy.child", rclcpp::detail::LOG_SEVERITY_UNSET);
}

}  // namespace
