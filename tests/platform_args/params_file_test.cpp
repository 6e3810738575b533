// Parameter files: which entries reach which node, nested names, the order
// in which files and -p override each other, and errors naming file and line.

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rclcpp/detail/arguments.hpp"
#include "rclcpp/detail/params_file.hpp"
#include "rclcpp/exceptions.hpp"
#include "temp_dir.h"

namespace {

using ::testing::HasSubstr;

// Writes YAML files into a fresh directory that is removed afterwards.
class ParamsFile : public ::testing::Test {
 protected:
  std::string write(const std::string &name, const std::string &content) {
    const std::string path = tmp_.File(name);
    // The ofstream is a temporary, so it is flushed and closed at the end of this statement and
    // the file is complete before its path is returned.
    std::ofstream(path) << content;
    return path;
  }

  // The argv entries point into args, a by-value parameter, so they stay valid until
  // parse_arguments is done. The result holds, by parameter name, only the overrides that apply to
  // node.
  static std::map<std::string, rclcpp::ParameterValue> overrides(
      std::vector<std::string> args, const std::string &node = "/diagnostic_center") {
    std::vector<const char *> argv{"prog", "--ros-args"};
    for (const auto &a : args) {
      argv.push_back(a.c_str());
    }
    const auto parsed = rclcpp::detail::parse_arguments(static_cast<int>(argv.size()), argv.data());
    return rclcpp::detail::parameter_overrides_for(parsed, node);
  }

  // Declared before dir_, so it exists when dir_ is initialised from its path.
  test_support::TempDir tmp_{"platform_args_"};
  const std::string dir_ = tmp_.path().string();
};

// '*' is a glob within one name token and '**' spans any number of
// tokens. rclcpp Humble rewrites only "/*" and "/**" and reads the rest as
// a regular expression, so the rows with a '*' that does not follow a '/'
// ("/diag*", "/d*c*r") are matched otherwise there ("/diag*" is "/dia" and
// any number of 'g'); "/a.b" too, where '.' is any character.
TEST(NodePattern, StarIsAGlobWithinATokenAndDoubleStarSpansTokens) {
  struct Case {
    const char *pattern;
    const char *fqn;
    bool matches;
  };
  const Case cases[] = {
      {"diagnostic_center", "/diagnostic_center", true},
      {"/diagnostic_center", "/diagnostic_center", true},
      {"diagnostic_center", "/robot/diagnostic_center", false},
      {"/robot/diagnostic_center", "/robot/diagnostic_center", true},
      {"/diagnostic", "/diagnostic_center", false},
      {"/**", "/diagnostic_center", true},
      {"/**", "/a/b/c", true},
      {"**", "/diagnostic_center", true},
      {"/*", "/diagnostic_center", true},
      {"/*", "/robot/diagnostic_center", false},
      {"/robot/*", "/robot/diagnostic_center", true},
      {"/robot/*", "/diagnostic_center", false},
      {"/**/diagnostic_center", "/a/b/diagnostic_center", true},
      {"/**/diagnostic_center", "/diagnostic_center", true},
      {"/*/diagnostic_center", "/diagnostic_center", false},
      {"/robot/**", "/robot", true},
      {"/robot/**", "/robot/a/diagnostic_center", true},
      {"/**/**", "/a/b", true},
      {"/**/b/**/d", "/a/b/c/d", true},
      {"/**/b/**/d", "/a/d/c/b", false},
      {"/diag*", "/diagnostic_center", true},
      {"/*_center", "/diagnostic_center", true},
      {"/d*c*r", "/diagnostic_center", true},
      {"/d*x*r", "/diagnostic_center", false},
      {"/robot*center", "/robot/diagnostic_center", false},
      {"/**/*_center", "/a/b/diagnostic_center", true},
      {"/diagnostic_center/", "/diagnostic_center", false},
      {"//diagnostic_center", "/diagnostic_center", false},
      {"/a.b", "/a/b", false},
  };
  for (const Case &c : cases) {
    // The message shows both sides of a failing row.
    EXPECT_EQ(rclcpp::detail::node_pattern_matches(c.pattern, c.fqn), c.matches)
        << c.pattern << " vs " << c.fqn;
  }
}

// Node patterns of a megabyte, on the command line and as a file's node
// key: each is matched or not without running out of stack, and the ones
// that name the node apply.
TEST_F(ParamsFile, MegabyteNodePatternsAreMatched) {
  // 1 << 20 is 1048576 characters.
  constexpr size_t kMega = 1 << 20;
  std::string every_level;
  while (every_level.size() < kMega) every_level += "/**";
  // Each "*a" needs an 'a', and "diagnostic_center" has only one, so this pattern cannot match.
  std::string stars_and_letters = "/";
  while (stars_and_letters.size() < kMega) stars_and_letters += "*a";
  std::string many_levels;
  while (many_levels.size() < kMega) many_levels += "/*";
  struct Case {
    const char *what;
    std::string pattern;
    bool applies;
  };
  // A relative name made of a megabyte of 'a's is a single token that is not the node's name. A
  // megabyte of '*' within one token still matches "diagnostic" before "_center".
  const Case cases[] = {
      {"one long name", std::string(kMega, 'a'), false},
      {"any levels many times over", every_level + "/diagnostic_center", true},
      {"stars within one token", "/" + std::string(kMega, '*') + "_center", true},
      {"more letters than the name has", stars_and_letters + "*", false},
      {"more levels than the name has", many_levels, false},
  };
  // Gives each case its own file name.
  int index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // "pattern:x:=1" limits the rule to nodes that match the pattern.
    auto got = overrides({"-p", c.pattern + ":x:=1"});
    EXPECT_EQ(got.count("x"), c.applies ? 1u : 0u);
    // An explicit key: YAML leaves a plain one at 1024 characters.
    const std::string path = write("long" + std::to_string(index++) + ".yaml",
                                   "? " + c.pattern + "\n:\n  ros__parameters:\n    x: 1\n");
    // The same pattern used as a file key must give the same answer as on the command line.
    got = overrides({"--params-file", path});
    EXPECT_EQ(got.count("x"), c.applies ? 1u : 0u);
  }
}

TEST_F(ParamsFile, EntriesForTheNodeWithNestedNamesAndNamespaces) {
  const std::string path = write("p.yaml",
                                 "/**:\n"
                                 "  ros__parameters:\n"
                                 "    everyone: 1\n"
                                 "diagnostic_center:\n"
                                 "  ros__parameters:\n"
                                 "    diag_event_list: [1203, 0x10]\n"
                                 "    1203_description: 'arm: \"lost\"'\n"
                                 "    group:\n"
                                 "      inner:\n"
                                 "        deep: 2.5\n"
                                 "      flag: on\n"
                                 "    empty_list: []\n"
                                 "other_node:\n"
                                 "  ros__parameters:\n"
                                 "    not_mine: 3\n"
                                 "robot:\n"
                                 "  diagnostic_center:\n"
                                 "    ros__parameters:\n"
                                 "      namespaced: 4\n");
  const auto mine = overrides({"--params-file", path});
  // The five are everyone, diag_event_list, 1203_description, group.inner.deep and group.flag; the
  // empty list gives no value.
  EXPECT_EQ(mine.size(), 5u);
  EXPECT_EQ(mine.at("everyone").get<int64_t>(), 1);
  // 0x10 reads as 16, as it does on the command line.
  EXPECT_EQ(mine.at("diag_event_list").get<std::vector<int64_t>>(),
            (std::vector<int64_t>{1203, 16}));
  // Single quotes keep the colon and the double quotes as part of the text.
  EXPECT_EQ(mine.at("1203_description").get<std::string>(), "arm: \"lost\"");
  // Nested maps under ros__parameters join their keys with '.'.
  EXPECT_EQ(mine.at("group.inner.deep").get<double>(), 2.5);
  // "on" reads as true.
  EXPECT_EQ(mine.at("group.flag").get<bool>(), true);

  const auto namespaced = overrides({"--params-file", path}, "/robot/diagnostic_center");
  EXPECT_EQ(namespaced.size(), 2u);
  EXPECT_EQ(namespaced.at("namespaced").get<int64_t>(), 4);
  EXPECT_EQ(namespaced.count("everyone"), 1u);
}

TEST_F(ParamsFile, LaterSourcesOverrideEarlierOnes) {
  const std::string first =
      write("first.yaml",
            "diagnostic_center:\n  ros__parameters:\n    a: 1\n    b: 1\n    c: 1\n"
            "/**:\n  ros__parameters:\n    c: 9\n");
  const std::string second = write("second.yaml", "/*:\n  ros__parameters:\n    b: 2\n");

  // Inside a file, file order: the later "/**" entry beats the node's own.
  auto got = overrides({"--params-file", first});
  // Within one file the later entry wins, even over the node's own key.
  EXPECT_EQ(got.at("c").get<int64_t>(), 9);

  // Across sources, command-line order.
  got = overrides({"--params-file", first, "-p", "a:=5", "--params-file", second, "-p", "b:=7"});
  // Sources apply in command-line order: a goes from 1 to 5, and b goes from 1 to 2 to 7.
  EXPECT_EQ(got.at("a").get<int64_t>(), 5);
  EXPECT_EQ(got.at("b").get<int64_t>(), 7);
  got = overrides({"-p", "a:=5", "-p", "b:=7", "--params-file", second, "--params-file", first});
  // In reverse, the -p values come first, so first.yaml, applied last, sets a and b back to 1.
  EXPECT_EQ(got.at("a").get<int64_t>(), 1);
  EXPECT_EQ(got.at("b").get<int64_t>(), 1);
  // second.yaml comes after first.yaml, so b is 2.
  got = overrides({"--params-file", first, "--params-file", second});
  EXPECT_EQ(got.at("b").get<int64_t>(), 2);
}

TEST_F(ParamsFile, EmptyFileAndEmptyParameterMapGiveNothing) {
  // An empty file gives no overrides and no error.
  EXPECT_TRUE(overrides({"--params-file", write("empty.yaml", "")}).empty());
  // So does a node whose ros__parameters holds nothing.
  EXPECT_TRUE(
      overrides({"--params-file", write("none.yaml", "diagnostic_center:\n  ros__parameters:\n")})
          .empty());
}

TEST_F(ParamsFile, BadFilesAreRefusedNamingFileAndLine) {
  struct Case {
    const char *content;
    const char *reason;
    const char *line;  // "line N" in the message, or nullptr
  };
  // Each row gives the file content, a text the message must hold and the line it must name; the
  // unclosed list has no line check.
  const Case cases[] = {
      {"diagnostic_center:\n  ros__parameters:\n    ids: [1, 2.0]\n",
       "Sequence should be of same type", "line 3"},
      {"diagnostic_center:\n  ros__parameters:\n    a: [1\n", "not valid YAML", nullptr},
      {"- diagnostic_center\n", "top level must be a map", "line 1"},
      {"diagnostic_center: 5\n", "must be a map holding ros__parameters", "line 1"},
      {"diagnostic_center:\n  ros__parameters: [1, 2]\n", "must be a map of parameters", "line 2"},
      {"ros__parameters:\n  a: 1\n", "under a node name", "line 1"},
      {"diagnostic_center:\n  ros__parameters:\n    a:\n    b: 1\n", "parameter 'a'", "line 3"},
      {"diagnostic_center:\n  ros__parameters:\n    a: [[1]]\n", "nested", "line 3"},
  };
  int index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content);
    // Each row gets its own file, so the message can be checked for that path.
    const std::string path = write("bad" + std::to_string(index++) + ".yaml", c.content);
    try {
      overrides({"--params-file", path});
      ADD_FAILURE() << "accepted";
    } catch (const rclcpp::exceptions::RCLError &e) {
      const std::string what = e.what();
      EXPECT_THAT(what, HasSubstr(c.reason));
      // The path appears in single quotes.
      EXPECT_THAT(what, HasSubstr("'" + path + "'"));
      if (c.line != nullptr) {
        EXPECT_THAT(what, HasSubstr(c.line));
      }
      // The whole message stays on one line.
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
  }
}

TEST_F(ParamsFile, UnreadablePathsAreRefused) {
  const std::string missing = dir_ + "/missing.yaml";
  // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the exception.
  EXPECT_THROW(
      {
        try {
          overrides({"--params-file", missing});
        } catch (const rclcpp::exceptions::RCLError &e) {
          EXPECT_THAT(e.what(), HasSubstr("'" + missing + "'"));
          // "No such file" is the start of the system's text for a missing path.
          EXPECT_THAT(e.what(), HasSubstr("No such file"));
          throw;
        }
      },
      rclcpp::exceptions::RCLError);
  // A directory given as the file is refused as well.
  EXPECT_THROW(overrides({"--params-file", dir_}), rclcpp::exceptions::RCLError);
}

}  // namespace
